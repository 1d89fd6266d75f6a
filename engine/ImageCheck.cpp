/*
 * Reads a step's file, or takes bytes already in memory, and judges them as that step's operation
 * would before anything reaches a programmer. Every file is first bounded by a per-operation size
 * limit, then judged once by judgeImage. judgeImage refuses empty data and a SHA-256 other than
 * the job's, then runs the operation's own format check and checks that any serial field lies
 * inside the image. A passing image carries its bytes, CRC-32/0 and SHA-256. patchImage later
 * rewrites those for each board's serial while leaving the file's own hash as it was.
 */
#include "ImageCheck.h"

#include "protocol/Crc32.h"
#include "protocol/FirmwareImage.h"
#include "targetcode/CodeImage.h"
#include "targetcode/CodeOperations.h"
#include "uiflash/UiOperations.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <algorithm>

namespace qv::engine {

namespace {

// A view of the array's bytes, no copy; it is valid only while data lives unchanged.
const uint8_t* dataBytes(const QByteArray& data) {
    return reinterpret_cast<const uint8_t*>(data.constData());
}

// The longest file each operation can take. Far beyond any flash for the UI area and the
// programmer's firmware; the code images are the operations' own limits.
qint64 largestFile(Command command) {
    // Code writes and verifies are bounded by the code limits themselves; every other command gets
    // 64 * 1024 * 1024 = 67108864 bytes.
    switch (command) {
        case Command::ProgramBoot:
            return kBootCodeLimit;
        case Command::ProgramMcu:
            return kMcuCodeLimit;
        case Command::VerifyBoot:
        case Command::VerifyMcu:
            return kCodeFlashEnd;
        default:
            return 64 * 1024 * 1024;
    }
}

// Judges the bytes of an image as the step's operation would (read from path).
CheckedImage judgeImage(const Step& step, const QByteArray& data, const QString& path) {
    CheckedImage image;
    image.path = path;
    // Returns the image by value, so each refusal still carries path and any hashes already
    // computed, with the file as the job named it prefixed to the reason.
    const auto refuse = [&image, &step](const QString& why) {
        image.ok = false;
        image.error = QStringLiteral("%1: %2").arg(step.file, why);
        return image;
    };
    if (data.isEmpty())
        return refuse(QStringLiteral("is empty"));

    image.data = data;
    image.size = data.size();
    image.crc = crc32zero(dataBytes(data), size_t(data.size()));
    image.sha256 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    // Both hashes match until patchImage rewrites sha256 for a board's serial; sourceSha256 keeps
    // the hash of the file as given.
    image.sourceSha256 = image.sha256;
    // An empty expected hash skips the check; the comparison ignores case, so an upper-case digest
    // in the job matches the lower-case hex computed here.
    if (!step.sha256.isEmpty() && step.sha256.compare(image.sha256, Qt::CaseInsensitive) != 0) {
        return refuse(
            QStringLiteral("SHA-256 is %1, the job expects %2; refused").arg(image.sha256, step.sha256));
    }

    const uint8_t* bytes = dataBytes(data);
    const size_t size = size_t(data.size());
    QString refusal;
    switch (step.command) {
        case Command::ProgramBoot:
        case Command::ProgramMcu: {
            const CodeKind kind = step.command == Command::ProgramMcu ? CodeKind::Mcu : CodeKind::Boot;
            // The MCU start is the job's address rounded down to a 4096-byte boundary, e.g.
            // 0x08001234 gives 0x08001000; boot code always starts at 0.
            const uint32_t start = kind == CodeKind::Mcu ? parseHexAddress(step.addr) & ~uint32_t(0xFFF) : 0;
            refusal = codeRefusalText(kind, checkCodeImage(kind, bytes, size, start));
            break;
        }
        case Command::WriteUi:
        case Command::CheckUi:
            // Whether the file is a diff, and whether the step only checks, both change what
            // checkUiFile accepts.
            refusal = uiRefusalText(checkUiFile(isDiffPath(step.file), step.command == Command::CheckUi, bytes, size));
            break;
        case Command::UpdateFirmware:
        case Command::UpdateBoot:
            // Firmware updates are judged only for being shorter than the header.
            if (image.size < firmware::kHeaderEnd)
                refusal = firmware::refusalText(data);
            break;
        default:
            break;
    }
    if (!refusal.isEmpty())
        return refuse(refusal);
    // Runs after the format checks, so a malformed image is refused for its format before its
    // serial placement is looked at.
    if (step.serial && !fitsImage(*step.serial, image.size)) {
        return refuse(QStringLiteral("the serial's %1 bytes at offset 0x%2 lie beyond the image (%3 bytes)")
                          .arg(step.serial->width())
                          .arg(QString::number(step.serial->offset, 16).toUpper())
                          .arg(image.size));
    }
    image.ok = true;
    return image;
}

}  // namespace

// Existence and folder tests come before reading so those cases get their own words rather than a
// read failure.
CheckedImage checkImage(const Step& step) {
    CheckedImage image;
    const QFileInfo info(step.file);
    image.path = info.absoluteFilePath();
    const auto refuse = [&image, &step](const QString& why) {
        image.ok = false;
        image.error = QStringLiteral("%1: %2").arg(step.file, why);
        return image;
    };

    if (!info.exists())
        return refuse(QStringLiteral("no such file"));
    if (info.isDir())
        return refuse(QStringLiteral("is a folder, not a file"));
    QByteArray data;
    QString why;
    const ReadOutcome read = readBounded(image.path, largestFile(step.command), data, why);
    // An oversized code file is worded as the code check words it, so it reads the same as a
    // too-long image found in memory.
    if (read == ReadOutcome::TooLong && (step.command == Command::ProgramBoot || step.command == Command::ProgramMcu)) {
        const CodeKind kind = step.command == Command::ProgramMcu ? CodeKind::Mcu : CodeKind::Boot;
        return refuse(codeRefusalText(kind, CodeRefusal::TooLong));
    }
    if (read != ReadOutcome::Read)
        return refuse(why);
    return judgeImage(step, data, image.path);
}

CheckedImage checkImageBytes(const Step& step, const QByteArray& data) {
    // The size limit is checked here because these bytes were not read through readBounded.
    if (data.size() > largestFile(step.command)) {
        CheckedImage image;
        image.path = step.file;
        const QString why = step.command == Command::ProgramBoot || step.command == Command::ProgramMcu
                                ? codeRefusalText(step.command == Command::ProgramMcu ? CodeKind::Mcu : CodeKind::Boot,
                                                  CodeRefusal::TooLong)
                                : QStringLiteral("longer than the operation can take");
        image.error = QStringLiteral("%1: %2").arg(step.file, why);
        return image;
    }
    return judgeImage(step, data, step.file);
}

// Only data, crc and sha256 change; size and sourceSha256 are left as they were.
void patchImage(CheckedImage& image, const SerialField& field, uint64_t value) {
    image.data = patchedImage(image.data, field, value);
    image.crc = crc32zero(dataBytes(image.data), size_t(image.data.size()));
    image.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(image.data, QCryptographicHash::Sha256).toHex());
}

}  // namespace qv::engine
