#pragma once

#include "Events.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace qv::engine {

// Takes one event as a compact JSON object on one line, without the line end. Called with the
// sink's lock held, one line at a time.
using JsonLineWriter = std::function<void(const QByteArray& line)>;

// The events as JSON objects, one per line (docs/qv310-events.schema.json): what qv310 --json
// prints and what the service streams. Safe from every session's thread.
std::unique_ptr<EventSink> makeJsonEventSink(JsonLineWriter writeLine);

// One board of an end event.
QJsonObject boardSummaryJson(const BoardSummary& board);

}  // namespace qv::engine
