// The conversion program's one window. On its first timer tick it copies
// the database folder "baza" into "old", upgrades every table of "baza"
// through its table component, deletes the upgrade backups and, on the
// second tick, closes itself. Lives on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "components/conversion_run.h"
#include "components/zeprim_table.h"

namespace zeprim {

class TForm1 : public QWidget {
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  QPushButton* BitBtn1;  // "Start konwersji", hidden below the visible area
  QPushButton* BitBtn2;  // "Zamknij", hidden below the visible area
  QProgressBar* pb1;
  QTimer* Timer1;
  int Timer1Tag = 0;  // 0 before the run, 1 after
  TZEPRIMTable tt;

  void FormShow();
  void Timer1Timer();
  void BitBtn1Click(QObject* Sender);
  void BitBtn2Click(QObject* Sender);
  void ttUpgradeProgress(TComponent* Sender, const std::string& Step, uint16_t PercentDone);

  // The folder that holds "baza" and "old": the executable's folder unless
  // set otherwise (the tests run the window on folders of their own).
  std::string ProgramFolderPath;
  // Called with each table's file name before its database name is set,
  // outside the per-table guard; a failure there ends the run with the
  // message box. Empty in the program.
  std::function<void(const std::string& fileName)> BeforeTable;
  // Tables converted at once: the number of cores (the tests set it).
  int Jobs = TConversionRun::DefaultJobs();
  // With nobody to click (Qt's offscreen platform) a failure is written to
  // standard error with its cause and the program ends with status 1
  // instead of waiting in a modal box. Set from the platform; tests of the
  // box clear it.
  bool HeadlessErrors = false;
  // The program's exit status: 1 after a failure reported without a box.
  int ExitCode = 0;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowErrorBox(const std::string& cause);
  bool shownOnce_ = false;
};

// The window's usage text for a program started with arguments.
extern const char* const kUsageText;

// The application's main window.
extern TForm1* Form1;

}  // namespace zeprim
