#pragma once

#include <QDateTime>
#include <functional>

// Local time as the logic sees it; tests hand in a clock standing on the day they need.
using Clock = std::function<QDateTime()>;

inline QDateTime SystemClock()
{
    return QDateTime::currentDateTime();
}
