// The conversion program: one window that converts the database folder
// "baza" beside the executable and closes itself.

#include <QApplication>
#include <cstdlib>

#include "app/main.h"
#include "app/platform_select.h"

int main(int argc, char** argv) {
  zeprim::SelectHeadlessPlatformIfNeeded();
  QApplication app(argc, argv);
  zeprim::TForm1 form;
  zeprim::Form1 = &form;
  form.show();
  return app.exec();
}
