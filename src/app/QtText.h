// Texts between the system's byte strings (UTF-8) and the window toolkit's.
#pragma once

#include <string>

#include <QString>

namespace sorvik {

inline QString Q(const std::string& aText)
{
    return QString::fromStdString(aText);
}

inline std::string S(const QString& aText)
{
    return aText.toStdString();
}

}  // namespace sorvik
