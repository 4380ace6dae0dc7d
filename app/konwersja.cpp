// The conversion program: one window that converts the database folder
// "baza" beside the executable and closes itself.

#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "app/main.h"
#include "app/platform_select.h"

int main(int argc, char** argv) {
  // The program takes no arguments: anything given is a mistake, reported
  // before anything is converted.
  if (argc > 1) {
    std::fputs(zeprim::kUsageText, stderr);
    return 2;
  }
  zeprim::SelectHeadlessPlatformIfNeeded();
  QApplication app(argc, argv);
  zeprim::TForm1 form;
  zeprim::Form1 = &form;
  form.show();
  int status = app.exec();
  return status != 0 ? status : form.ExitCode;
}
