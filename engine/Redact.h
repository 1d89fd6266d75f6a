#pragma once

#include <QString>
#include <QStringList>

namespace qv::engine {

// What a --record target may show: a connection string with its secrets replaced by "***", so
// that a password (or a token, a key) never reaches the console, an event, the station's window,
// a record or a log. Every place that shows a --record target shows it through these.
//
// - A URL ("postgresql://USER:PASSWORD@HOST/DB?password=...&sslpassword=..."): the password of
//   its user information, and the value of every query parameter whose name holds "password",
//   "passwd", "pwd", "token", "secret" or "key" (any case, percent-encoded or not).
// - libpq's keyword form ("host=h password='a b' dbname=d"): the value of every such keyword.
// - Anything else (a database file) is returned as it is.
QString redactConnection(const QString& target);

// The secrets redactConnection hides in target, as written and percent-decoded.
QStringList connectionSecrets(const QString& target);

// A message that may quote target (or a piece of it, as a server's own error message may): every
// occurrence of target shown redacted, and every secret of it of three characters or more replaced
// by "***".
QString redactMessage(const QString& message, const QString& target);

}  // namespace qv::engine
