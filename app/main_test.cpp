// The conversion window driven on Qt's offscreen platform: the run's steps
// on prepared program folders, the error box, the two timer ticks, and the
// program itself copied next to a "baza" folder.

#include "app/main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <thread>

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

TEST_F(ConversionWindow, NoBazaStillCreatesOldAndClosesAfterSecondTick) {
  TempFolder dir;
  TForm1 form;
  form.ProgramFolderPath = dir.Str() + "/";
  form.show();
  EXPECT_TRUE(form.Timer1->isActive());  // FormShow enabled it
  QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), 5000);
  EXPECT_EQ(form.Timer1Tag, 1);
  EXPECT_TRUE(fs::is_directory(dir.Path() / "old"));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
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
  for (const char* n : {"a.dup", "a.iup", "a.bup", "x.sup", "Y.DUP"}) dir.Write(std::string("baza/") + n, "b");
  for (const char* n : {"a.up", "a.xxup", "a.upx", "keep.txt"}) dir.Write(std::string("baza/") + n, "k");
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
  form.BeforeTable = [](const std::string&) { throw std::runtime_error("outside the guard"); };
  BoxCloser closer;
  closer.Arm();
  RunOn(form, dir);
  EXPECT_TRUE(closer.seen);
  EXPECT_EQ(closer.text.toStdString(), "Wystąpił błąd w czasie konwersji danych");
  EXPECT_EQ(closer.title.toStdString(), "Informacja");
  EXPECT_EQ(closer.buttons, 1);
  // The steps after the failure were skipped: the backup is still there.
  EXPECT_TRUE(fs::exists(dir.Path() / "baza/leftover.dup"));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ConversionWindow, BazaThatIsAFileIsIgnored) {
  TempFolder dir;
  dir.Write("baza", "not a folder");
  TForm1 form;
  RunOn(form, dir);
  EXPECT_EQ(dir.Read("baza"), "not a folder");
  EXPECT_TRUE(fs::is_directory(dir.Path() / "old"));
  EXPECT_TRUE(Names(dir.Path() / "old").empty());
}

TEST_F(ConversionWindow, ProgressBarFollowsTheUpgrade) {
  TForm1 form;
  form.ttUpgradeProgress(&form.tt, "ignored", 42);
  EXPECT_EQ(form.pb1->value(), 42);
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

// The program alone, copied next to a "baza" folder, runs headless and
// ends by itself.
TEST_F(ConversionWindow, ProgramCopiedNextToBazaRunsAndCloses) {
  TempFolder dir;
  dir.Write("baza/notes.txt", "n");
  dir.Write("baza/t.bup", "b");
  fs::copy_file(KONWERSJA_EXE, dir.Path() / "konwersja");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    chdir("/");
    execl((dir.Path() / "konwersja").c_str(), "konwersja", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the program did not close by itself";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.Read("old/notes.txt"), "n");
  EXPECT_EQ(dir.Read("old/t.bup"), "b");
  EXPECT_FALSE(fs::exists(dir.Path() / "baza/t.bup"));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
