/*
 * Turns a front end's request into a ProductionJob ready to run, and then turns each round of
 * boards into per-board plans. prepare wraps the caller's audit sink so that every event noted
 * while the policy, package and files are read is also queued. It replays that queue into the
 * job's record store, or, on a refusal, into a store opened just for that. prepareJob reads the
 * policy, then the package, job file or single step, checks every image, finds the flash catalogue
 * and opens the record store, stopping at the first refusal. planRound copies the plan once per
 * device, reserves package counts, takes serial numbers and patches each board's images.
 */
#include "ProductionJob.h"

#include "ImageCheck.h"
#include "JobFile.h"
#include "PackageJob.h"
#include "Policy.h"
#include "Redact.h"
#include "ServerStore.h"

#include <QDateTime>
#include <QUuid>

namespace qv::engine {

namespace {

// Hands every audit event to the caller's sink, if any, and keeps it for the record store, which
// is opened only once the job has been read.
class KeptAudit : public AuditSink {
  public:
    // caller may be null; the events are then only queued.
    explicit KeptAudit(AuditSink* caller) : caller_(caller) {}
    void note(const AuditEvent& event) override {
        // Queued before they are passed on, so the record store later receives the same events, in
        // the same order, that the caller saw.
        kept_.note(event);
        if (caller_)
            caller_->note(event);
    }
    QueuedAudit& kept() { return kept_; }

  private:
    AuditSink* caller_;
    QueuedAudit kept_;
};

}  // namespace

std::unique_ptr<ProductionJob> ProductionJob::prepare(const JobRequest& given, JobFailure& failure) {
    KeptAudit audit(given.audit);
    // A copy whose audit points at the local wrapper; prepareJob passes it on to the policy and
    // package readers, and the wrapper ends with this call.
    JobRequest request = given;
    request.audit = &audit;
    std::unique_ptr<ProductionJob> job = prepareJob(request, failure);
    if (job) {
        // records_ stays null for info runs or without a record path; the queued events then reach
        // only the caller's sink.
        if (job->records_)
            audit.kept().replayInto(*job->records_);
        return job;
    }
    // A refusal (a package refused, the policy) is kept in the audit trail too, when there is one.
    if (!given.recordPath.isEmpty() && !given.info && !audit.kept().events().isEmpty()) {
        QString error;
        std::unique_ptr<RecordStore> store = openRecordStore(given.recordPath, false, error);
        if (store)
            audit.kept().replayInto(*store);
    }
    return nullptr;
}

std::unique_ptr<ProductionJob> ProductionJob::prepareJob(const JobRequest& request, JobFailure& failure) {
    const auto fail = [&failure](int code, const QString& message) -> std::unique_ptr<ProductionJob> {
        failure = {code, message};
        return nullptr;
    };
    // Plain new because the constructor is private and std::make_unique could not reach it.
    std::unique_ptr<ProductionJob> job(new ProductionJob());
    BoardPlan& plan = job->plan_;
    plan.info = request.info;
    // Request values only; when a job file is read they are set again with the job's values as
    // fallback.
    plan.speed = request.speed.value_or(0);
    plan.powerOff = request.powerOff.value_or(false);
    plan.allowBootUpdate = request.allowBootUpdate;
    plan.skipUnchanged = request.skipUnchanged.value_or(false);
    QString catalogueGiven = request.flashIni;
    bool jobAsksBootUpdate = false;
    // The line's policy first: with require_signed only a signed package runs, and no plain image.
    Policy policy;
    QString policyError;
    // Read before anything else, so a policy that cannot be read stops even a package from being
    // opened.
    if (!readPolicy(policy, policyError, request.audit))
        return fail(kExitFileProblem, policyError);
    // The images of a signed package, one per step, as the package holds them.
    QVector<QByteArray> packagedImages;
    // A package the caller gives is used for limits and counts; a .qvpkg opened here replaces it
    // and is also kept as package_.
    std::optional<PackageIdentity> package = request.package;
    if (!request.jobFile.isEmpty()) {
        ParsedJob parsed;
        if (isPackagePath(request.jobFile)) {
            PackagedJob packaged = openJobPackage(request.jobFile, request.trustFiles, request.audit);
            if (!packaged.ok)
                return fail(packaged.code, packaged.error);
            parsed = packaged.parsed;
            packagedImages = packaged.images;
            job->package_ = packaged.identity;
            package = packaged.identity;
        } else {
            if (policy.requireSigned) {
                return fail(kExitFileProblem,
                            QStringLiteral("%1: the line's policy (%2) runs only signed packages (.qvpkg); "
                                           "refused, nothing sent")
                                .arg(request.jobFile, policy.file));
            }
            parsed = readJobFile(request.jobFile);
        }
        // Reached by both branches: a package's parsed job can still carry an error.
        if (!parsed.ok)
            return fail(kExitFileProblem, parsed.error);
        const Job& j = parsed.job;
        plan.steps = j.steps;
        // The request wins, then the job, then a default: request speed unset and job speed 4
        // gives 4; both unset gives 0.
        plan.speed = request.speed.value_or(j.speed.value_or(0));
        plan.powerOff = request.powerOff.value_or(j.powerOff.value_or(false));
        if (catalogueGiven.isEmpty())
            catalogueGiven = j.flashIni;
        // Used only to choose the message below; plan.allowBootUpdate still comes from the request
        // alone.
        jobAsksBootUpdate = j.allowBootUpdate;
        plan.skipUnchanged = request.skipUnchanged.value_or(j.skipUnchanged.value_or(false));
        plan.jobSha256 = j.sha256;
        // Serial numbers come from the record store's pool, so a job that writes serials cannot
        // run without one.
        if (j.hasSerial() && request.recordPath.isEmpty()) {
            return fail(kExitUsage, QStringLiteral("the job writes a serial into each board: give --record DB, "
                                                   "whose pool hands out the numbers"));
        }
    } else if (request.step) {
        const Command c = request.step->command;
        // Only the commands listed here are refused under require_signed; any other single
        // operation still runs.
        if (policy.requireSigned && (c == Command::ProgramBoot || c == Command::ProgramMcu || c == Command::WriteUi ||
                                     c == Command::UpdateFirmware || c == Command::UpdateBoot)) {
            return fail(kExitFileProblem,
                        QStringLiteral("%1: the line's policy (%2) writes only images of signed packages; run a "
                                       ".qvpkg with qv310 run; refused, nothing sent")
                            .arg(commandName(c), policy.file));
        }
        plan.steps.push_back(*request.step);
    }
    plan.package = package;
    // A package with a limit is counted in the record store, so it needs one.
    if (package && package->limit && request.recordPath.isEmpty()) {
        return fail(kExitUsage, QStringLiteral("the package %1 allows %2 board(s): give --record DB, which counts them")
                                    .arg(package->packageId)
                                    .arg(*package->limit));
    }
    for (const Step& step : plan.steps) {
        if (step.command == Command::UpdateBoot && !plan.allowBootUpdate) {
            return fail(kExitUsage, jobAsksBootUpdate
                                        ? QStringLiteral("the job replaces the programmer's boot loader; a job "
                                                         "cannot allow that by itself: give --allow-boot-update")
                                        : QStringLiteral("update-boot replaces the programmer's boot loader; "
                                                         "give --allow-boot-update to allow it"));
        }
    }
    // Every digest and every file is checked before the first step starts; the operations are
    // handed the bytes checked here.
    for (int i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps.at(i);
        // A package's images are indexed by step, so step i is checked from packagedImages[i]; a
        // plain job reads each file from disk. All steps are checked before the catalogue is
        // searched or the store opened.
        const CheckedImage image = packagedImages.isEmpty() ? checkImage(step) : checkImageBytes(step, packagedImages.at(i));
        if (!image.ok)
            return fail(kExitFileProblem, image.error);
        plan.images.push_back(image);
    }
    const CatalogueChoice catalogue = findFlashCatalogue(catalogueGiven, request.searchCurrentFolder);
    if (!catalogue.ok)
        return fail(kExitFileProblem, catalogue.error);
    plan.flashCatalogueSource = catalogue.path;
    // The lookups read the text checked here (none found: empty, and they find nothing).
    plan.flashCatalogue = catalogue.path.isEmpty() ? QByteArray() : catalogue.text;
    QString error;
    // Info runs open no store even when a record path is given. The flag is true when the job
    // takes serials or its package has a limit.
    if (!request.recordPath.isEmpty() && !plan.info) {
        job->records_ = openRecordStore(request.recordPath, job->takesSerials() || (package && package->limit),
                                        error);
        if (!job->records_)
            return fail(kExitFileProblem, redactMessage(error, request.recordPath));
        job->recordPath_ = request.recordPath;
    }
    return job;
}

// True as soon as any step carries a serial field; a job without steps takes none.
bool ProductionJob::takesSerials() const {
    for (const Step& step : plan_.steps) {
        if (step.serial)
            return true;
    }
    return false;
}

bool ProductionJob::planRound(const QStringList& devices, const QString& tag, QVector<BoardPlan>& plans,
                              JobFailure& failure) {
    // A record server that went away is asked again before the round draws its numbers.
    roundNotes_ = records_ ? records_->beginRound() : QStringList();
    // One copy of the base plan per device; the numbers taken below go only into these copies.
    plans = QVector<BoardPlan>(devices.size(), plan_);
    // One UUID shared by every board of the round.
    const QString round = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Every board of the gang its own numbers, taken before any board starts.
    QVector<SerialRequest> requests;
    // Requests are ordered board by board, then by step; the loop at the end consumes the numbers
    // in this same order. With two boards and serials in steps 0 and 2 the order is b0s0, b0s2,
    // b1s0, b1s2.
    for (int b = 0; b < devices.size(); ++b) {
        plans[b].tag = tag;
        plans[b].roundUuid = round;
        for (const Step& step : plan_.steps) {
            if (step.serial)
                requests.push_back({*step.serial, devices.at(b), tag});
        }
    }
    // Every board of the gang a count of the package, or none starts.
    if (plan_.package) {
        const PackageIdentity& package = *plan_.package;
        QVector<qint64> reservations;
        CountRefusal refusal = CountRefusal::None;
        QString why;
        bool countless = false;
        // With a store, counts for all devices are reserved in one call; without one, only the
        // package's date window is checked, against the current UTC time.
        if (records_ ? !records_->reserveCounts(package, devices.size(), reservations, refusal, why)
                     : !insideWindow(package, QDateTime::currentDateTimeUtc())) {
            if (!records_) {
                refusal = CountRefusal::OutsideWindow;
                why = QStringLiteral("the package %1 may not be used at this time").arg(package.packageId);
            }
            // No refusal, no limit and a store present: the store could not count, but a package
            // without a limit runs uncounted and the reason is noted for the log.
            if (refusal == CountRefusal::None && !package.limit && records_) {
                // A package without a limit is counted where the store can; it needs no count to run.
                roundNotes_ << QStringLiteral("the boards of package %1 are not counted: %2")
                                   .arg(package.packageId, redactMessage(why, recordPath_));
                reservations.clear();
                countless = true;
            } else if (refusal != CountRefusal::None) {
                if (records_)
                    records_->note({AuditKind::LimitReached, package.packageId, package.signerKeyId, why, {}, {}, {}});
                failure = {kExitLimitReached,
                           QStringLiteral("the package allows no more boards: %1; nothing was sent").arg(why)};
            } else {
                // No refusal from the store but a package with a limit: the store failed, so the
                // round stops as a file problem.
                failure = {kExitFileProblem, redactMessage(QStringLiteral("%1: %2; nothing was sent").arg(recordPath_, why),
                                                           recordPath_)};
            }
            if (!countless)
                return false;
        }
        // Bounded by reservations.size(), so when countless has cleared them no board gets a
        // reservation.
        for (int b = 0; b < devices.size() && b < reservations.size(); ++b)
            plans[b].countReservation = reservations.at(b);
    }
    // Called only when records_ is set; returns every reserved count, so a round that fails on
    // serials uses none of the package's boards.
    const auto giveCountsBack = [&] {
        for (BoardPlan& p : plans) {
            QString ignored;
            if (p.countReservation > 0)
                records_->finishCount(p.countReservation, SerialOutcome::Returned, ignored);
            p.countReservation = 0;
        }
    };
    QVector<uint64_t> numbers;
    if (!requests.isEmpty()) {
        QString why;
        // Serials need the store's pool; without a store the round fails before any number is
        // taken.
        if (!records_ || !records_->takeSerials(requests, numbers, why)) {
            if (records_)
                giveCountsBack();
            // The target as a person may see it: a server's password never shows.
            failure = {kExitFileProblem, redactMessage(QStringLiteral("%1: %2; nothing was sent").arg(recordPath_, why),
                                                       recordPath_)};
            return false;
        }
    }
    int next = 0;
    for (int b = 0; b < devices.size(); ++b) {
        for (int i = 0; i < plan_.steps.size(); ++i) {
            if (!plan_.steps.at(i).serial)
                continue;
            const SerialField& field = *plan_.steps.at(i).serial;
            // next walks numbers in the order the requests were built.
            const uint64_t value = numbers.at(next++);
            plans[b].serials.push_back({i, field.kind(), value});
            // Writes the number into this board's image for step i, the image of its own plan.
            patchImage(plans[b].images[i], field, value);
        }
    }
    return true;
}

}  // namespace qv::engine
