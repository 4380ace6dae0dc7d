#include "app/main.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>

#include "components/conversion_run.h"
#include "components/zeprim_engine.h"
#include "platform/folder_search.h"
#include "platform/os_file_system.h"

namespace zeprim {

TForm1* Form1 = nullptr;

const char* const kUsageText =
    "usage: konwersja\n"
    "Converts the database folder \"baza\" beside the program to the current table format,\n"
    "keeping a copy of it as it was in \"old\". Takes no arguments; the command-line tool\n"
    "zeprim offers the same conversion with options (zeprim convert --help).\n";

namespace {

namespace fs = std::filesystem;

QString FromCp1250Ui(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setWindowTitle(FromCp1250Ui("Konwersja bazy danych"));
  setFont(QFont("MS Sans Serif", 8));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);

  BitBtn1 = new QPushButton(FromCp1250Ui("Start konwersji"), this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(24, 116, 193, 37);
  BitBtn1->setVisible(false);
  BitBtn2 = new QPushButton(FromCp1250Ui("Zamknij"), this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setGeometry(24, 228, 193, 37);
  BitBtn2->setVisible(false);
  pb1 = new QProgressBar(this);
  pb1->setObjectName("pb1");
  pb1->setGeometry(28, 20, 357, 17);
  pb1->setRange(0, 100);
  pb1->setValue(0);
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(200);
  Timer1->stop();
  Timer1Tag = 0;

  tt.Name = "tt";
  tt.AutoDisplayLabels = false;
  tt.CopyOnAppend = false;
  tt.SetEngineVersion("4.22 Build 1");
  tt.OnUpgradeProgress = [this](TComponent* s, const std::string& step, uint16_t pct) {
    ttUpgradeProgress(s, step, pct);
  };

  QObject::connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(BitBtn1); });
  QObject::connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(BitBtn2); });
  QObject::connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });

  ProgramFolderPath = TConversionRun::ProgramFolder();
  HeadlessErrors = QGuiApplication::platformName() == QLatin1String("offscreen") ||
                   QGuiApplication::platformName() == QLatin1String("minimal");
  // Outer size 423 x 91 at 96 dpi; the frame is subtracted once shown.
  resize(423, 91);
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
  // The program's end: stop the engine, closing every session, database,
  // table and file it still has (the components let go of theirs first).
  tt.Close();
  FinalizeEngineComponent();
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  QSize frame = frameGeometry().size() - geometry().size();
  resize(QSize(423, 91) - frame);
  if (QScreen* screen = this->screen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(423 / 2, 91 / 2));
  }
  FormShow();
}

void TForm1::FormShow() { Timer1->start(); }

void TForm1::Timer1Timer() {
  Timer1->stop();
  if (Timer1Tag == 0) {
    try {
      BitBtn1Click(this);
    } catch (const std::exception& e) {
      // Only the program folder change can fail here: it is reported as an
      // unhandled failure, the timer stays off and the window stays open,
      // unless nobody can close it: then the program ends.
      std::fprintf(stderr, "%s\n", e.what());
      if (HeadlessErrors) {
        ExitCode = 1;
        close();
      }
      return;
    }
    Timer1Tag = 1;
    Timer1->start();
  } else {
    close();
  }
}

void TForm1::BitBtn1Click(QObject* /*Sender*/) {
  tt.SetActive(false);
  if (!TConversionRun::MakeCurrentFolder(ProgramFolderPath))
    throw std::runtime_error("Cannot make " + ProgramFolderPath + " the current folder");
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    // The database folder is looked up as the engine looks up its files,
    // letter case ignored. Without it, or when it holds no file, there is
    // nothing to convert and nothing is changed, not even the backup folder.
    std::string database;
    if (!ResolveFileName("baza", database)) {
      if (errno == kAmbiguousNameError)
        throw std::runtime_error(ProgramFolderPath +
                                 " holds several folders named baza in different letter case");
      QApplication::restoreOverrideCursor();
      return;
    }
    bool anyFile = false;
    std::error_code ec;
    if (fs::is_directory(database, ec)) {
      for (const TFolderEntry& e : ListFolder(database, "*.*")) anyFile = anyFile || !e.Directory;
    }
    if (!anyFile) {
      QApplication::restoreOverrideCursor();
      return;
    }
    TConversionRun run(tt, database, "old");
    // Every core converts a table; what the window shows is the table
    // whose turn it is in the run's order, as if one table ran at a time.
    run.Jobs = Jobs;
    run.Events.Copied = [this](const std::string& name, int) {
      setWindowTitle(QString::fromUtf8("Kopiuje: ") + QString::fromStdString(name));
    };
    run.Events.BeforeTable = [this](const std::string& name) {
      if (BeforeTable) BeforeTable(name);
    };
    run.Events.Converting = [this](const std::string& name) {
      pb1->setValue(0);
      setWindowTitle(QString::fromUtf8("Konwertuje: ") + QString::fromStdString(name));
    };
    run.Run();
    QApplication::restoreOverrideCursor();
  } catch (...) {
    std::string cause = TConversionRun::DescribeFailure(std::current_exception());
    tt.SetActive(false);
    QApplication::restoreOverrideCursor();
    ShowErrorBox(cause);
  }
}

void TForm1::ShowErrorBox(const std::string& cause) {
  const char* text = "Wystąpił błąd w czasie konwersji danych";
  if (HeadlessErrors) {
    std::fprintf(stderr, "%s\n%s\n", text, cause.c_str());
    std::fflush(stderr);
    ExitCode = 1;
    return;
  }
  QMessageBox box(QMessageBox::Information, QString::fromUtf8("Informacja"),
                  QString::fromUtf8(text), QMessageBox::Ok, this);
  box.setObjectName("ErrorBox");
  box.setInformativeText(QString::fromStdString(cause));
  box.exec();
}

void TForm1::BitBtn2Click(QObject* /*Sender*/) { close(); }

void TForm1::ttUpgradeProgress(TComponent* /*Sender*/, const std::string& /*Step*/,
                               uint16_t PercentDone) {
  pb1->setValue(PercentDone);
}

}  // namespace zeprim
