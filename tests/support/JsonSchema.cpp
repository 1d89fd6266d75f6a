/*
 * Checks a JSON value against a schema, read from a file or given as an object, using only the
 * keywords in kKnownKeywords. Every failure becomes one text line that starts with a path such as
 * "$.list[2].name". check() seeds the list with any load error; with no load error it runs checkAt
 * from the root. checkAt recurses through $ref, properties, items and oneOf, adding to the one
 * list it is given.
 */
#include "JsonSchema.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace qvtest {

namespace {

// An integral double counts as an integer: 3.0 passes and 3.5 fails. isfinite keeps infinity out,
// since floor(inf) equals inf.
bool isInteger(const QJsonValue& v) {
    return v.isDouble() && std::floor(v.toDouble()) == v.toDouble() && std::isfinite(v.toDouble());
}

bool hasType(const QJsonValue& v, const QString& type) {
    if (type == QLatin1String("object"))
        return v.isObject();
    if (type == QLatin1String("array"))
        return v.isArray();
    if (type == QLatin1String("string"))
        return v.isString();
    if (type == QLatin1String("boolean"))
        return v.isBool();
    if (type == QLatin1String("null"))
        return v.isNull();
    if (type == QLatin1String("integer"))
        return isInteger(v);
    // Any double passes "number", so every integer passes it too.
    if (type == QLatin1String("number"))
        return v.isDouble();
    return false;
}

QString shown(const QJsonValue& v) {
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    // QJsonDocument holds only an object or an array, so a scalar is wrapped in a one-element
    // array and the brackets are cut off: "abc" gives ["abc"], then "abc" with its quotes kept.
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// An unlisted keyword is reported as an error, not skipped, so a schema that uses an unsupported
// feature fails every check instead of passing without it.
const QStringList kKnownKeywords = {
    QStringLiteral("$schema"), QStringLiteral("$id"), QStringLiteral("title"), QStringLiteral("description"),
    QStringLiteral("$defs"), QStringLiteral("$ref"), QStringLiteral("type"), QStringLiteral("const"),
    QStringLiteral("enum"), QStringLiteral("pattern"), QStringLiteral("minLength"), QStringLiteral("minimum"),
    QStringLiteral("maximum"), QStringLiteral("required"), QStringLiteral("properties"),
    QStringLiteral("additionalProperties"), QStringLiteral("items"), QStringLiteral("oneOf"),
    QStringLiteral("dependentRequired")};

}  // namespace

JsonSchema::JsonSchema(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Load errors are stored, not thrown; check() returns them for every value it is given.
        errors_ << QStringLiteral("%1: %2").arg(path, file.errorString());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // A well-formed document whose root is an array also fails here, because the root must be an
    // object.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        errors_ << QStringLiteral("%1: not a JSON object (%2)").arg(path, error.errorString());
        return;
    }
    root_ = document.object();
}

JsonSchema::JsonSchema(const QJsonObject& root) : root_(root) {}

QStringList JsonSchema::check(const QJsonValue& value) const {
    // When the schema failed to load, the value is not checked at all; only the load error comes
    // back.
    QStringList out = errors_;
    if (out.isEmpty())
        checkAt(root_, value, QStringLiteral("$"), out);
    return out;
}

void JsonSchema::checkAt(const QJsonValue& schemaValue, const QJsonValue& v, const QString& where,
                         QStringList& out) const {
    if (!schemaValue.isObject()) {
        out << where + QStringLiteral(": the schema is not an object");
        return;
    }
    const QJsonObject s = schemaValue.toObject();
    for (auto it = s.begin(); it != s.end(); ++it) {
        // This runs on each visit, so a keyword inside an items schema is reported once for each
        // element.
        if (!kKnownKeywords.contains(it.key()))
            out << where + QStringLiteral(": the schema uses \"%1\", which this checker does not know").arg(it.key());
    }
    if (s.contains(QStringLiteral("$ref"))) {
        const QString ref = s.value(QStringLiteral("$ref")).toString();
        const QString prefix = QStringLiteral("#/$defs/");
        // mid() drops the prefix, so "#/$defs/point" looks up "point". Only the root's $defs is
        // searched; a ref that does not start with the prefix also fails below.
        const QJsonValue target = root_.value(QStringLiteral("$defs")).toObject().value(ref.mid(prefix.size()));
        if (!ref.startsWith(prefix) || target.isUndefined()) {
            out << where + QStringLiteral(": unknown reference ") + ref;
            return;
        }
        // After the ref is followed, the rest of this schema object's keywords still apply to the
        // same value.
        checkAt(target, v, where, out);
    }
    if (s.contains(QStringLiteral("type"))) {
        const QJsonValue type = s.value(QStringLiteral("type"));
        QStringList types;
        if (type.isArray()) {
            for (const QJsonValue& t : type.toArray())
                types << t.toString();
        } else {
            types << type.toString();
        }
        bool any = false;
        for (const QString& t : types)
            any = any || hasType(v, t);
        // A type mismatch returns at once, so the value checks below do not add more lines for the
        // same fault.
        if (!any) {
            out << where + QStringLiteral(": %1 is not of type %2").arg(shown(v), types.join(QLatin1Char('|')));
            return;
        }
    }
    if (s.contains(QStringLiteral("const")) && s.value(QStringLiteral("const")) != v)
        out << where + QStringLiteral(": %1 is not %2").arg(shown(v), shown(s.value(QStringLiteral("const"))));
    if (s.contains(QStringLiteral("enum")) && !s.value(QStringLiteral("enum")).toArray().contains(v))
        out << where + QStringLiteral(": %1 is not one of %2").arg(shown(v), shown(s.value(QStringLiteral("enum"))));
    if (v.isString()) {
        const QString text = v.toString();
        if (s.contains(QStringLiteral("pattern")) &&
            !QRegularExpression(s.value(QStringLiteral("pattern")).toString()).match(text).hasMatch())
            out << where + QStringLiteral(": \"%1\" does not match %2").arg(text, s.value(QStringLiteral("pattern")).toString());
        // Length is counted in UTF-16 code units, as QString::size counts them.
        if (s.contains(QStringLiteral("minLength")) && text.size() < s.value(QStringLiteral("minLength")).toInt())
            out << where + QStringLiteral(": \"%1\" is too short").arg(text);
    }
    // Both bounds are inclusive: a value equal to the minimum or the maximum passes.
    if (v.isDouble()) {
        if (s.contains(QStringLiteral("minimum")) && v.toDouble() < s.value(QStringLiteral("minimum")).toDouble())
            out << where + QStringLiteral(": %1 is below the minimum").arg(shown(v));
        if (s.contains(QStringLiteral("maximum")) && v.toDouble() > s.value(QStringLiteral("maximum")).toDouble())
            out << where + QStringLiteral(": %1 is above the maximum").arg(shown(v));
    }
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        const QJsonObject properties = s.value(QStringLiteral("properties")).toObject();
        for (const QJsonValue& key : s.value(QStringLiteral("required")).toArray()) {
            if (!o.contains(key.toString()))
                out << where + QStringLiteral(": \"%1\" is missing").arg(key.toString());
        }
        const QJsonObject dependent = s.value(QStringLiteral("dependentRequired")).toObject();
        // For example, with "a" mapped to ["b","c"], an object that has "a" and "b" but not "c"
        // reports "c" as missing beside "a". Keys that are absent add no requirements.
        for (auto it = dependent.begin(); it != dependent.end(); ++it) {
            if (!o.contains(it.key()))
                continue;
            for (const QJsonValue& key : it.value().toArray()) {
                if (!o.contains(key.toString()))
                    out << where + QStringLiteral(": \"%1\" is missing beside \"%2\"").arg(key.toString(), it.key());
            }
        }
        // A key that "properties" does not name is rejected only when additionalProperties is
        // exactly false; a schema given there is not applied.
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (properties.contains(it.key()))
                checkAt(properties.value(it.key()), it.value(), where + QLatin1Char('.') + it.key(), out);
            else if (s.value(QStringLiteral("additionalProperties")) == QJsonValue(false))
                out << where + QStringLiteral(": \"%1\" is not allowed here").arg(it.key());
        }
    }
    // One schema is applied to every element, and each element's path gets its index, as in
    // "$.list[0]".
    if (v.isArray() && s.contains(QStringLiteral("items"))) {
        const QJsonArray items = v.toArray();
        for (int i = 0; i < items.size(); ++i)
            checkAt(s.value(QStringLiteral("items")), items.at(i), where + QStringLiteral("[%1]").arg(i), out);
    }
    if (s.contains(QStringLiteral("oneOf"))) {
        int matching = 0;
        QStringList closest;
        // Each option is checked into its own list, so the failures of an option that does not
        // match stay out of the result.
        for (const QJsonValue& option : s.value(QStringLiteral("oneOf")).toArray()) {
            QStringList reasons;
            checkAt(option, v, where, reasons);
            if (reasons.isEmpty())
                ++matching;
            else if (closest.isEmpty() || reasons.size() < closest.size())
                closest = reasons;
        }
        // Exactly one option must match. Otherwise the shortest list of reasons from a failing
        // option is added as the nearest miss, and that list is empty when no option failed.
        if (matching != 1) {
            out << where + QStringLiteral(": matches %1 of the schemas in oneOf").arg(matching);
            out << closest;
        }
    }
}

}  // namespace qvtest
