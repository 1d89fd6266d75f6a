#include "StrictJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <vector>

namespace qv {

namespace {

// One open object or array, innermost last.
struct Level {
    bool object = false;
    bool keyNext = false;  // an object whose next string is a key
    QSet<QString> keys;
};

// A JSON string token (quotes included) as the text it stands for.
QString decoded(const QByteArray& token) {
    return QJsonDocument::fromJson("[" + token + "]").array().at(0).toString();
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
