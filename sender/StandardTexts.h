#pragma once

class QCoreApplication;

// Loads Qt's own Russian texts (message box buttons, the text boxes' context menus) so that
// everything the user reads is Russian, whatever the system's language. Looks beside the
// program first (an installed copy carries its translations), then in Qt's translations.
// Returns false when no translation was found; the program then runs with Qt's English texts.
bool LoadRussianStandardTexts(QCoreApplication& app);
