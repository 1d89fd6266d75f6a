#pragma once

#include <QByteArray>
#include <QString>

namespace qv {

// The first key that one object of a JSON text names twice ({"limit": 5, "limit": 500}), or an
// empty string when every object names each key once. Qt's parser keeps one of the two silently,
// so a reader of the text (a person, another parser) could take it for what it is not, and Qt 5
// leaks the value it drops: texts that decide what is programmed, and requests, are refused with
// such a key before Qt reads them. Any text may be given; for one that is not JSON the answer
// means nothing (the caller refuses it as not JSON either way).
QString repeatedJsonKey(const QByteArray& json);

}  // namespace qv
