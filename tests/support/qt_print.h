// How the tests print Qt's strings when an assertion fails: the text itself,
// quoted, not the bytes of the object that holds it.
#ifndef RV_QT_PRINT_H
#define RV_QT_PRINT_H

#include <ostream>

#include <QString>
#include <QStringList>

// Found by Google Test through the argument's namespace. Quotes and
// backslashes are escaped and control characters written as \n, \t or
// \u{hex}, so that a difference in them shows; the rest is written as UTF-8.
inline void PrintTo(const QString &text, std::ostream *os)
{
    QString shown;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '"' || u == '\\') {
            shown += QLatin1Char('\\');
            shown += c;
        } else if (u == '\n') {
            shown += QStringLiteral("\\n");
        } else if (u == '\t') {
            shown += QStringLiteral("\\t");
        } else if (u < 0x20 || u == 0x7f) {
            shown += QStringLiteral("\\u{%1}").arg(static_cast<unsigned>(u), 0, 16);
        } else {
            shown += c;
        }
    }
    *os << '"' << shown.toStdString() << '"';
}

inline void PrintTo(const QStringList &texts, std::ostream *os)
{
    *os << '{';
    for (int i = 0; i < texts.size(); i++) {
        *os << (i == 0 ? " " : ", ");
        PrintTo(texts[i], os);
    }
    *os << (texts.isEmpty() ? "}" : " }");
}

#endif
