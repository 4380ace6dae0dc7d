// The conversion window driven on Qt's offscreen platform: the run's steps
// on prepared program folders, the error box, the two timer ticks, and the
// program itself copied next to a "baza" folder.

#include "app/main.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "components/conversion_run.h"
#include "components/conversion_test_support.h"
#include "components/zeprim_session.h"
#include "platform/run_lock.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using zeprim::TForm1;
using zeprim::testing::TempFolder;

namespace {

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

void MakeReadOnly(const fs::path& p) { chmod(p.c_str(), 0444); }

// Runs one conversion in-process on a program folder of the test's own.
void RunOn(TForm1& form, const TempFolder& dir) {
  form.ProgramFolderPath = dir.Str() + "/";
  form.BitBtn1Click(&form);
}

// Closes the next modal box that appears and records its texts. Its timers
// die with it, so a closer that saw no box does not outlive its test.
struct BoxCloser {
  QObject context;
  QString text, title;
  int buttons = 0;
  bool seen = false;
  void Arm() {
    QTimer::singleShot(50, &context, [this] { Poll(); });
  }
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(20, &context, [this] { Poll(); });
      return;
    }
    seen = true;
    text = box->text();
    title = box->windowTitle();
    buttons = static_cast<int>(box->buttons().size());
    box->button(QMessageBox::Ok)->click();
  }
};

class ConversionWindow : public ::testing::Test {
 protected:
  fs::path cwd_ = fs::current_path();
  void TearDown() override { fs::current_path(cwd_); }
};

TEST_F(ConversionWindow, WindowSettings) {
  TForm1 form;
  EXPECT_EQ(form.windowTitle().toStdString(), "Konwersja bazy danych");
  EXPECT_EQ(form.BitBtn1->text().toStdString(), "Start konwersji");
  EXPECT_EQ(form.BitBtn2->text().toStdString(), "Zamknij");
  EXPECT_FALSE(form.BitBtn1->isVisible());
  EXPECT_EQ(form.BitBtn1->geometry(), QRect(24, 116, 193, 37));
  EXPECT_EQ(form.BitBtn2->geometry(), QRect(24, 228, 193, 37));
  EXPECT_EQ(form.pb1->geometry(), QRect(28, 20, 357, 17));
  EXPECT_EQ(form.pb1->minimum(), 0);
  EXPECT_EQ(form.pb1->maximum(), 100);
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_EQ(form.Timer1->interval(), 200);
  EXPECT_EQ(form.Timer1Tag, 0);
  EXPECT_FALSE(form.tt.AutoDisplayLabels);
  EXPECT_FALSE(form.tt.CopyOnAppend);
  EXPECT_EQ(form.tt.GetEngineVersion(), "4.22 Build 1");
  EXPECT_TRUE(form.tt.GetDatabaseName().empty());
  EXPECT_TRUE(form.tt.GetTableName().empty());
}

// Without a database folder, or with one that holds no file, there is
// nothing to convert: nothing changes, not even the backup folder, and the
// window closes after its second tick.
TEST_F(ConversionWindow, NoBazaOrAnEmptyOneChangesNothingAndClosesAfterSecondTick) {
  for (const char* setup : {"none", "empty", "only a subfolder", "a file"}) {
    TempFolder dir;
    std::string what = setup;
    if (what == "empty") fs::create_directory(dir.Path() / "baza");
    if (what == "only a subfolder") dir.Write("baza/sub/t.dat", "x");
    if (what == "a file") dir.Write("baza", "not a folder");
    std::set<std::string> before = Names(dir.Path());
    TForm1 form;
    form.ProgramFolderPath = dir.Str() + "/";
    form.show();
    EXPECT_TRUE(form.Timer1->isActive());  // FormShow enabled it
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), 5000);
    EXPECT_EQ(form.Timer1Tag, 1);
    EXPECT_EQ(form.ExitCode, 0);
    EXPECT_EQ(Names(dir.Path()), before) << setup;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

TEST_F(ConversionWindow, OldIsEmptiedButKeepsSubfoldersAndReadOnlyFiles) {
  TempFolder dir;
  dir.Write("old/stale.txt", "stale");
  dir.Write("old/sub/keep.txt", "keep");
  MakeReadOnly(dir.Write("old/locked.dat", "old content"));
  dir.Write("baza/locked.dat", "new content");
  dir.Write("baza/notes.txt", "notes");
  dir.Write("baza/sub/inner.dat", "inner");
  TForm1 form;
  RunOn(form, dir);
  EXPECT_FALSE(fs::exists(dir.Path() / "old/stale.txt"));
  EXPECT_EQ(dir.Read("old/sub/keep.txt"), "keep");
  EXPECT_EQ(dir.Read("old/locked.dat"), "old content");  // copy failed silently
  EXPECT_EQ(dir.Read("old/notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(dir.Path() / "old/inner.dat"));  // no descent
  EXPECT_EQ(dir.Read("baza/sub/inner.dat"), "inner");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ConversionWindow, CopyMatchesNamesWithoutLetterCase) {
  TempFolder dir;
  dir.Write("old/ORDERS.TXT", "previous");
  dir.Write("baza/orders.txt", "current");
  TForm1 form;
  RunOn(form, dir);
  // The stale file was deleted first, then the copy made under its own name.
  EXPECT_EQ(Names(dir.Path() / "old"), (std::set<std::string>{"orders.txt"}));
  EXPECT_EQ(dir.Read("old/orders.txt"), "current");
}

TEST_F(ConversionWindow, UpgradeBackupsAndLookalikesAreDeletedOthersStay) {
  TempFolder dir;
  for (const char* n : {"a.dup", "a.iup", "a.bup", "x.sup", "Y.DUP"})
    dir.Write(std::string("baza/") + n, "b");
  for (const char* n : {"a.up", "a.xxup", "a.upx", "keep.txt"})
    dir.Write(std::string("baza/") + n, "k");
  fs::create_directories(dir.Path() / "baza/dir.dup");
  TForm1 form;
  RunOn(form, dir);
  EXPECT_EQ(Names(dir.Path() / "baza"),
            (std::set<std::string>{"a.up", "a.xxup", "a.upx", "keep.txt", "dir.dup"}));
  // The copy in old keeps everything, backups included.
  EXPECT_TRUE(fs::exists(dir.Path() / "old/x.sup"));
}

TEST_F(ConversionWindow, EveryTableIsHandedToTheComponentAndFailuresAreSilent) {
  TempFolder dir;
  dir.Write("baza/one.dat", std::string(10, '\0'));
  dir.Write("baza/Two.DAT", "damaged table");
  dir.Write("baza/three.dat", std::string(700, 'x'));
  TForm1 form;
  form.HeadlessErrors = false;
  std::vector<std::string> seen;
  form.BeforeTable = [&](const std::string& name) { seen.push_back(name); };
  BoxCloser closer;
  closer.Arm();
  RunOn(form, dir);
  QTest::qWait(150);
  EXPECT_FALSE(closer.seen);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Two.DAT", "one.dat", "three.dat"}));
  EXPECT_FALSE(form.tt.Active());
  EXPECT_FALSE(form.tt.HoldsAnyReason());
  EXPECT_TRUE(form.windowTitle().startsWith("Konwertuje: "));
}

TEST_F(ConversionWindow, FailureOutsideTheTableGuardShowsTheBox) {
  TempFolder dir;
  dir.Write("baza/one.dat", "x");
  dir.Write("baza/leftover.dup", "x");
  TForm1 form;
  form.HeadlessErrors = false;  // the box itself, closed by the test
  form.BeforeTable = [](const std::string&) { throw std::runtime_error("outside the guard"); };
  BoxCloser closer;
  closer.Arm();
  RunOn(form, dir);
  EXPECT_TRUE(closer.seen);
  EXPECT_EQ(closer.text.toStdString(), "Wystąpił błąd w czasie konwersji danych");
  EXPECT_EQ(closer.title.toStdString(), "Informacja");
  EXPECT_EQ(closer.buttons, 1);
  EXPECT_EQ(form.ExitCode, 0);
  // The steps after the failure were skipped: the backup is still there.
  EXPECT_TRUE(fs::exists(dir.Path() / "baza/leftover.dup"));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ConversionWindow, ProgressBarFollowsTheUpgrade) {
  TForm1 form;
  form.ttUpgradeProgress(&form.tt, "ignored", 42);
  EXPECT_EQ(form.pb1->value(), 42);
}

// With several tables converted at once the window shows what it shows
// with one: the captions and the progress bar of the table whose turn it
// is, in the run's order (a later table's progress waits for its turn).
TEST_F(ConversionWindow, SeveralJobsShowTheCaptionsAndProgressOfOne) {
  std::map<int, std::vector<std::string>> shown;
  // Both windows live to the end: the first to go stops the engine.
  std::map<int, std::unique_ptr<TForm1>> forms;
  for (int jobs : {1, 3}) {
    TempFolder dir;
    zeprim::testing::WriteSample(zeprim::testing::SampleDatabase(60), dir.Str() + "/baza");
    dir.Write("baza/zepsuta.dat", std::string(700, 'z'));
    forms[jobs] = std::make_unique<TForm1>();
    TForm1& form = *forms[jobs];
    form.Jobs = jobs;
    std::vector<std::string>& seen = shown[jobs];
    QObject::connect(form.pb1, &QProgressBar::valueChanged,
                     [&](int v) { seen.push_back(std::to_string(v)); });
    QObject::connect(&form, &QWidget::windowTitleChanged,
                     [&](const QString& t) { seen.push_back(t.toStdString()); });
    RunOn(form, dir);
    zeprim::Session().SetActive(false);
  }
  EXPECT_EQ(shown[3], shown[1]);
  EXPECT_GT(std::count_if(shown[3].begin(), shown[3].end(),
                          [](const std::string& s) { return s.rfind("Konwertuje: ", 0) == 0; }),
            5);
  EXPECT_GT(std::count(shown[3].begin(), shown[3].end(), "100"), 5);
}

TEST_F(ConversionWindow, Screenshot) {
  TForm1 form;
  form.ProgramFolderPath = "/nonexistent-program-folder/";
  form.show();
  form.Timer1->stop();
  form.pb1->setValue(60);
  form.setWindowTitle("Konwertuje: ORDERS.dat");
  QTest::qWait(50);
  QPixmap shot = form.grab();
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(SCREENSHOT_PATH));
  form.close();
}

struct ProgramRun {
  int Status = -1;
  std::string Err;
};

// Runs the program copied into dir as a process, with no display, from "/".
ProgramRun RunProgram(const TempFolder& dir, const std::vector<std::string>& args = {}) {
  fs::copy_file(KONWERSJA_EXE, dir.Path() / "konwersja", fs::copy_options::overwrite_existing);
  TempFolder io;
  std::string errPath = io.Str() + "/err";
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    if (chdir("/") != 0) _exit(126);
    if (!freopen(errPath.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv;
    std::string exe = (dir.Path() / "konwersja").string();
    argv.push_back(exe.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end by itself";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ProgramRun r;
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.Err = io.Read("err");
  return r;
}

// The program alone, copied next to a "baza" folder, runs headless and
// ends by itself. The folder is found without regard to letter case.
TEST_F(ConversionWindow, ProgramCopiedNextToBazaRunsAndCloses) {
  for (const char* baza : {"baza", "BAZA"}) {
    TempFolder dir;
    dir.Write(std::string(baza) + "/notes.txt", "n");
    dir.Write(std::string(baza) + "/t.bup", "b");
    ProgramRun r = RunProgram(dir);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(dir.Read("old/notes.txt"), "n") << baza;
    EXPECT_EQ(dir.Read("old/t.bup"), "b") << baza;
    EXPECT_FALSE(fs::exists(dir.Path() / baza / "t.bup")) << baza;
  }
}

// The window takes no arguments: any argument gets a usage text and status
// 2, and nothing is converted.
TEST_F(ConversionWindow, ProgramWithAnArgumentPrintsUsage) {
  for (const char* arg : {"--help", "--version", "baza", "-platform"}) {
    TempFolder dir;
    dir.Write("baza/t.bup", "b");
    ProgramRun r = RunProgram(dir, {arg});
    EXPECT_EQ(r.Status, 2) << arg;
    EXPECT_NE(r.Err.find("usage: konwersja"), std::string::npos) << arg << ": " << r.Err;
    EXPECT_FALSE(fs::exists(dir.Path() / "old")) << arg;
    EXPECT_TRUE(fs::exists(dir.Path() / "baza/t.bup")) << arg;
  }
}

// With nobody to click, a failure does not wait in a box: its text and
// cause go to standard error and the program ends with status 1. Here the
// cause is a conversion of the same database that is still running.
TEST_F(ConversionWindow, HeadlessFailureWritesTheBoxAndExits) {
  TempFolder dir;
  dir.Write("baza/t.bup", "b");
  zeprim::TRunLock other;
  ASSERT_TRUE(other.Acquire(zeprim::TConversionRun::LockFilePath((dir.Path() / "baza").string())));
  ProgramRun r = RunProgram(dir);
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find("Wystąpił błąd w czasie konwersji danych"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("another conversion of this database is running"), std::string::npos)
      << r.Err;
  EXPECT_FALSE(fs::exists(dir.Path() / "old"));
  EXPECT_TRUE(fs::exists(dir.Path() / "baza/t.bup"));
}

// A marker that the run cannot remove is a failure, not a success: with a
// display the box, without one status 1 and the reason.
TEST_F(ConversionWindow, MarkerThatCannotBeRemovedFailsTheRun) {
  TempFolder dir;
  dir.Write("baza/notes.txt", "n");
  MakeReadOnly(dir.Write(std::string("old/") + zeprim::TConversionRun::kConvertMarker, ""));
  ProgramRun r = RunProgram(dir);
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find("permission denied"), std::string::npos) << r.Err;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
