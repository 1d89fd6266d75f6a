// Draws counts of one package from a record store, as the boards of one station do, for the tests
// of many processes sharing a limit.
//
//   qv_limit_draw_child TARGET PACKAGE LIMIT until-refused
//       reserves one count at a time and spends it, until the limit refuses; prints "spent N".
//   qv_limit_draw_child TARGET PACKAGE LIMIT boards
//       says "ready" once the store is open, then board after board: reserves a count ("R id", once the store committed it), then either
//       sends ("S id") and spends it ("F id"), or sends nothing ("N id") and gives it back
//       ("G id"). The test kills the process at any point: only a count said "N" may be free.
#include "engine/ServerStore.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <random>

using namespace qv::engine;

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    QString error;
    std::unique_ptr<RecordStore> store = openRecordStoreDirect(QString::fromUtf8(argv[1]), error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 2;
    }
    PackageIdentity package;
    package.packageId = QString::fromUtf8(argv[2]);
    package.signerKeyId = QStringLiteral("5a1e0ff1ce5a1e01");
    package.comment = QStringLiteral("draw test");
    package.limit = std::atoll(argv[3]);
    const bool boards = QByteArray(argv[4]) == "boards";
    if (boards) {
        // The store is open: from here on a kill lands inside the boards.
        std::printf("ready\n");
        std::fflush(stdout);
    }
    std::mt19937 random(std::random_device{}());
    qint64 spent = 0;
    for (;;) {
        QVector<qint64> reservations;
        CountRefusal refusal = CountRefusal::None;
        if (!store->reserveCounts(package, 1, reservations, refusal, error)) {
            if (refusal == CountRefusal::LimitReached)
                break;
            std::fprintf(stderr, "%s\n", error.toUtf8().constData());
            return 3;
        }
        const qint64 id = reservations.at(0);
        if (boards) {
            std::printf("R %lld\n", static_cast<long long>(id));
            std::fflush(stdout);
        }
        const bool send = !boards || random() % 2 == 0;
        if (boards) {
            // Said before the store is told: a process killed after this line may have sent
            // ("S") or given the count back ("N": nothing was sent), never both.
            std::printf("%c %lld\n", send ? 'S' : 'N', static_cast<long long>(id));
            std::fflush(stdout);
        }
        if (!store->finishCount(id, send ? SerialOutcome::Used : SerialOutcome::Returned, error)) {
            std::fprintf(stderr, "%s\n", error.toUtf8().constData());
            return 3;
        }
        spent += send;
        if (boards) {
            std::printf("%c %lld\n", send ? 'F' : 'G', static_cast<long long>(id));
            std::fflush(stdout);
        }
    }
    std::printf("spent %lld\n", static_cast<long long>(spent));
    return 0;
}
