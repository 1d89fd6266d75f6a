/*
 * Runs one round of boards from plan to summaries. plan() asks the job to take every board's
 * numbers and writes a run-started audit row, and start() builds one BoardRun per device and
 * starts them all. A planned round that never starts goes through giveBack() instead, which
 * returns its numbers and counts. A countdown shared by the boards' ended callbacks lets the last
 * board to end write the run-ended row. wait() collects the summaries in device order and
 * exitCode() folds them into the highest code, while interrupt() may come from any thread and
 * shares interrupted_ and runs_ with start() under mutex_.
 */
#include "Round.h"

#include "ProductionJob.h"
#include "RecordStore.h"

#include <algorithm>
#include <atomic>

namespace qv::engine {

Round::Round(ProductionJob& job, const QStringList& devices, const QString& tag, EventSink& sink)
    : job_(job), devices_(devices), tag_(tag), sink_(sink) {}

// Each board's ended callback captures this round and reaches noteEnded, sink_ and runs_, so every
// started board is waited for before those members go away.
Round::~Round() {
    for (auto& run : runs_)
        run->wait();
}

// Without a record store the row is skipped, and a store that refuses it is only logged, so an
// audit failure never stops or fails the round.
void Round::noteAudit(AuditKind kind, const QString& text) {
    RecordStore* records = job_.records();
    if (!records)
        return;
    const BoardPlan& plan = job_.plan();
    AuditEvent event;
    event.kind = kind;
    event.text = text;
    // A job without a package leaves packageId and signer empty in the row.
    if (plan.package) {
        event.packageId = plan.package->packageId;
        event.signer = plan.package->signerKeyId;
    }
    QString why;
    if (!records->appendAudit(event, why))
        sink_.log(QString(), QStringLiteral("records"), QStringLiteral("audit row not stored: ") + why);
}

// The row's code is the highest exit code of the boards, starting from kExitOk, as in exitCode().
// For example, boards ending 0 and 3 give the text "exit 3: <first device> exit 0, <second device>
// exit 3".
void Round::noteEnded() {
    QStringList boards;
    int code = kExitOk;
    for (auto& run : runs_) {
        const BoardSummary& s = run->summary();
        boards << QStringLiteral("%1 exit %2").arg(s.device).arg(s.exitCode);
        code = std::max(code, s.exitCode);
    }
    noteAudit(AuditKind::RunEnded, QStringLiteral("exit %1: %2").arg(code).arg(boards.join(QStringLiteral(", "))));
}

// The job's notes are logged whether or not planning succeeded. On failure the plans are cleared,
// so start() refuses the round through its size check and giveBack() has nothing to return.
bool Round::plan(JobFailure& failure) {
    const bool planned = job_.planRound(devices_, tag_, plans_, failure);
    notes_ = job_.roundNotes();
    for (const QString& note : notes_)
        sink_.log(QString(), QStringLiteral("records"), note);
    if (!planned) {
        plans_.clear();
        return false;
    }
    // The audit text names the job's hash (or "-" when the plan has none), then every device, then
    // the tag when one was given.
    QString text = QStringLiteral("job %1 on %2")
                       .arg(job_.plan().jobSha256.isEmpty() ? QStringLiteral("-") : job_.plan().jobSha256,
                            devices_.join(QStringLiteral(", ")));
    if (!tag_.isEmpty())
        text += QStringLiteral(", tag ") + tag_;
    noteAudit(AuditKind::RunStarted, text);
    return true;
}

// Refuses a round that was interrupted, is not fully planned (one plan per device) or has already
// started. mutex_ is held throughout, so interrupt() either comes first and stops the start, or
// comes after and finds every run to interrupt.
bool Round::start(std::function<void(const QString& device)> onBoardEnded) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_ || plans_.size() != devices_.size() || !runs_.empty())
        return false;
    // The last board to end writes the round's run-ended row on its own thread (never on a
    // window's), before it says it ended.
    auto left = std::make_shared<std::atomic<int>>(devices_.size());
    for (int b = 0; b < devices_.size(); ++b) {
        auto run = std::make_unique<BoardRun>(devices_.at(b), plans_.at(b), sink_, job_.records());
        run->setOnEnded([this, left, onBoardEnded, device = devices_.at(b)] {
            if (left->fetch_sub(1, std::memory_order_acq_rel) == 1)
                noteEnded();
            if (onBoardEnded)
                onBoardEnded(device);
        });
        runs_.push_back(std::move(run));
    }
    // Every run is built and pushed before any of them starts, so a board that ends at once finds
    // runs_ complete when noteEnded reads every summary.
    for (auto& run : runs_)
        run->start();
    return true;
}

// Each count reservation and each serial is returned on its own and its failure ignored. plans_ is
// then cleared, so a second call returns nothing twice.
void Round::giveBack() {
    RecordStore* records = job_.records();
    if (!records)
        return;
    if (!plans_.isEmpty())
        noteAudit(AuditKind::RunEnded, QStringLiteral("not started: nothing was sent"));
    // Nothing was sent: the round's numbers and counts go back.
    for (const BoardPlan& plan : plans_) {
        if (plan.countReservation > 0) {
            QString ignored;
            records->finishCount(plan.countReservation, SerialOutcome::Returned, ignored);
        }
        for (const BoardPlan::Serial& serial : plan.serials) {
            QString ignored;
            records->finishSerial(serial.kind, serial.value, SerialOutcome::Returned, ignored);
        }
    }
    plans_.clear();
}

void Round::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    for (auto& run : runs_)
        run->interrupt();
}

bool Round::interrupted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
}

// Blocks on each board in device order, collecting a board that finished early when its turn
// comes. Before start(), runs_ is empty and so is the result.
QVector<BoardSummary> Round::wait() {
    QVector<BoardSummary> boards;
    for (auto& run : runs_) {
        run->wait();
        boards.push_back(run->summary());
    }
    return boards;
}

// A device not in the round, or a round not started, gives a default summary without waiting.
BoardSummary Round::wait(const QString& device) {
    const int b = devices_.indexOf(device);
    if (b < 0 || b >= int(runs_.size()))
        return BoardSummary();
    runs_.at(b)->wait();
    return runs_.at(b)->summary();
}

int Round::exitCode(const QVector<BoardSummary>& boards) {
    int code = kExitOk;
    for (const BoardSummary& b : boards)
        code = std::max(code, b.exitCode);
    return code;
}

}  // namespace qv::engine
