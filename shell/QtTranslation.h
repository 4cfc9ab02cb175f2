// Qt's own texts (the open dialog's labels and buttons, the standard
// context menus) in Japanese, like the rest of the window.
#pragma once

class QCoreApplication;

// Loads Qt's Japanese translation from Qt's translations folder and
// installs it in the application, which owns it from then on. Returns false
// when it is not there; Qt's texts then stay English.
bool InstallQtJapanese(QCoreApplication& application);
