/*
 * Maps each Command to its command-line name and back, sorts commands into board operations and
 * programmer updates, and checks McuCode address text. commandName and commandOfName share one
 * table of single-word names; the two-word subcommands are named in code before the table is
 * searched.
 */
#include "Steps.h"

#include "targetcode/CodeImage.h"

#include <QRegularExpression>

#include <utility>

namespace qv::engine {

namespace {

// Single-word names only; None and the two-word subcommands have no entry, so a lookup in either
// direction never finds them here.
const std::pair<Command, const char*> kCommandNames[] = {
    {Command::Help, "help"},
    {Command::Version, "version"},
    {Command::List, "list"},
    {Command::Info, "info"},
    {Command::ProgramBoot, "program-boot"},
    {Command::ProgramMcu, "program-mcu"},
    {Command::VerifyBoot, "verify-boot"},
    {Command::VerifyMcu, "verify-mcu"},
    {Command::WriteUi, "write-ui"},
    {Command::CheckUi, "check-ui"},
    {Command::UpdateFirmware, "update-firmware"},
    {Command::UpdateBoot, "update-boot"},
    {Command::Run, "run"},
    {Command::Station, "station"},
    {Command::Serials, "serials"},
    {Command::Serve, "serve"},
    {Command::Keygen, "keygen"},
    {Command::Pack, "pack"},
    {Command::Limits, "limits"},
};

}  // namespace

QString commandName(Command command) {
    // These names contain a space, and commandOfName searches only the table, so it returns
    // Command::None for them.
    if (command == Command::RecordsExport)
        return QStringLiteral("records export");
    if (command == Command::RecordsSync)
        return QStringLiteral("records sync");
    if (command == Command::AuditVerify)
        return QStringLiteral("audit verify");
    if (command == Command::AuditExport)
        return QStringLiteral("audit export");
    if (command == Command::RecordsYield)
        return QStringLiteral("records yield");
    for (const auto& entry : kCommandNames) {
        if (entry.first == command)
            return QString::fromLatin1(entry.second);
    }
    // Reached for None, giving the empty name.
    return QString();
}

Command commandOfName(const QString& name) {
    for (const auto& entry : kCommandNames) {
        if (name == QLatin1String(entry.second))
            return entry.first;
    }
    return Command::None;
}

bool isOperation(Command command) {
    switch (command) {
        case Command::ProgramBoot:
        case Command::ProgramMcu:
        case Command::VerifyBoot:
        case Command::VerifyMcu:
        case Command::WriteUi:
        case Command::CheckUi:
        case Command::UpdateFirmware:
        case Command::UpdateBoot:
            return true;
        default:
            return false;
    }
}

bool updatesProgrammer(Command command) {
    return command == Command::UpdateFirmware || command == Command::UpdateBoot;
}

bool isStrictCodeAddress(const QString& text) {
    // \z anchors at the very end of the text, so a trailing newline, which $ would let through, is
    // refused.
    static const QRegularExpression pattern(QStringLiteral("^0[xX][0-9A-Fa-f]{1,8}\\z"));
    if (!pattern.match(text).hasMatch())
        return false;
    bool ok = false;
    const qulonglong value = text.mid(2).toULongLong(&ok, 16);
    // The pattern caps the text at eight hex digits, so the conversion cannot overflow. For
    // example, "0xA000" is 40960, and 40960 % 4096 = 0, so it is accepted if it is below
    // kCodeFlashEnd; "0xA001" leaves a remainder of 1 and is refused.
    return ok && value < kCodeFlashEnd && value % 4096 == 0;
}

}  // namespace qv::engine
