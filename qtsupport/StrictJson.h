#pragma once

#include <QByteArray>
#include <QString>

namespace qv {

// The first key that one object of a JSON text names twice ({"limit": 5, "limit": 500}), or an
// empty string when every object names each key once. Qt's parser keeps one of the two silently,
// so a reader of the text (a person, another parser) could take it for what it is not: texts that
// decide what is programmed are refused with such a key. The text must be JSON that Qt has
// already read without an error.
QString repeatedJsonKey(const QByteArray& json);

}  // namespace qv
