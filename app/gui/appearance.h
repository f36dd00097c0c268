// The program's look: its resources, the window font and the "Auric" style.
#pragma once

#include <QFont>
#include <QString>

class IDialogs;

// Registers the style sheet, the icon and the about picture carried in the program.
void InitResources();

// Tahoma at the given pixel height (11 for the windows, 13 for the about box headings). Wine's
// Tahoma is registered on first use when the system does not know the family; without it a narrow
// sans serif of similar metrics stands in.
QFont WindowFont(int PixelHeight);

class TStyleManager {
 public:
  // Applies the named style sheet carried as ":/styles/<lower-case name>.qss" to the application.
  // When it cannot, the application keeps its current look, and with ShowErrorDialog an error box
  // names the style and the cause.
  static bool TrySetStyle(const QString& StyleName, IDialogs* ShowErrorDialog);
};
