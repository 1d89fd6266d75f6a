#include "StrictJson.h"

#include <QSet>

#include <algorithm>
#include <vector>

namespace qv {

namespace {

// One open object or array, innermost last.
struct Level {
    bool object = false;
    bool keyNext = false;  // an object whose next string is a key
    QSet<QString> keys;
};

// A JSON string token (quotes included, already read as valid JSON) as the text it stands for:
// "\u0041" and "A" are one key.
QString decoded(const QByteArray& token) {
    QString text;
    QByteArray plain;
    const auto flush = [&] {
        text += QString::fromUtf8(plain);
        plain.clear();
    };
    for (int i = 1; i + 1 < token.size(); ++i) {
        const char c = token.at(i);
        if (c != '\\') {
            plain += c;
            continue;
        }
        const char e = i + 1 + 1 < token.size() ? token.at(++i) : '\\';
        switch (e) {
            case 'b': plain += '\b'; break;
            case 'f': plain += '\f'; break;
            case 'n': plain += '\n'; break;
            case 'r': plain += '\r'; break;
            case 't': plain += '\t'; break;
            case 'u': {
                // Four hex digits (fewer only in a text that is not JSON).
                const int digits = std::min(4, int(token.size()) - 2 - i);
                const QByteArray bytes = QByteArray::fromHex(token.mid(i + 1, std::max(0, digits)));
                i += std::max(0, digits);
                ushort unit = 0;
                for (const char byte : bytes)
                    unit = ushort((unit << 8) | uchar(byte));
                flush();
                text += QChar(unit);  // a surrogate pair arrives as its two halves
                break;
            }
            default: plain += e; break;  // ", \\, /
        }
    }
    flush();
    return text;
}

}  // namespace

QString repeatedJsonKey(const QByteArray& json) {
    std::vector<Level> levels;
    for (int i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (c == '{' || c == '[') {
            levels.push_back(Level{c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (!levels.empty())
                levels.pop_back();
        } else if (c == ',') {
            if (!levels.empty() && levels.back().object)
                levels.back().keyNext = true;
        } else if (c == '"') {
            const int start = i;
            for (++i; i < json.size() && json.at(i) != '"'; ++i) {
                if (json.at(i) == '\\')
                    ++i;  // the escaped character, a quote included
            }
            if (levels.empty() || !levels.back().keyNext)
                continue;
            Level& level = levels.back();
            level.keyNext = false;
            const QString key = decoded(json.mid(start, i - start + 1));
            if (level.keys.contains(key))
                return key;
            level.keys.insert(key);
        }
    }
    return QString();
}

}  // namespace qv
