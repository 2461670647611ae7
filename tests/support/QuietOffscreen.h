#pragma once

#include <QtGlobal>

// The offscreen platform warns on every change of a window's opacity, which the fades make
// a hundred times a second, and on every fixed-size dialog. Drops those two messages and
// passes every other one on.
inline void SilenceOpacityWarnings()
{
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message == QLatin1String("This plugin does not support setting window opacity") ||
                message == QLatin1String("This plugin does not support propagateSizeHints()"))
                return;
            if (previous)
                previous(type, context, message);
        });
}
