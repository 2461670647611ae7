/*
 * Registers the pictures from a static's initialiser, which runs only once.
 */
#include "Assets.h"

#include <QtGlobal>

void LoadAssets()
{
    static const bool loaded = [] {
        Q_INIT_RESOURCE(assets);
        return true;
    }();
    Q_UNUSED(loaded);
}
