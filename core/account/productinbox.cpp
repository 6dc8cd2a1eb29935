/*
 * Converts product announcements between JSON and structs, for backend replies and for the inbox
 * cache alike. Reading is lenient: a field that is missing or of the wrong type gets a default and
 * does not fail the item, while an item without a positive id is dropped by the result's reader.
 * Times are held in UTC, and an unset time travels as an empty string that reads back as unset.
 * The read state is not stored as a flag but follows from the three event times.
 */
#include "core/account/productinbox.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {
// Takes an id as a JSON number or as decimal text, so 42 and " 42 " both give 42. Text such as
// "4x" and other JSON types give 0, which the inbox reader treats as no id.
qint64 jsonToInt64(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Outside the 64-bit range a conversion is undefined; such an id reads as none.
        if (!(d > -9.2e18 && d < 9.2e18))
            return 0;
        // The cast cuts off a fraction: 7.9 becomes 7.
        return static_cast<qint64>(d);
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return 0;
}

// The fallback replaces a missing or non-string value only; an empty string that is present is
// kept as it is.
QString stringOr(const QJsonObject &object, const char *key, const QString &fallback)
{
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

// Strict about the type: the number 1 and the text "true" both read as false.
bool boolOf(const QJsonObject &object, const char *key)
{
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isBool() && v.toBool();
}

QDateTime parseIso(const QJsonValue &value)
{
    if (!value.isString())
        return {};
    const QString text = value.toString().trimmed();
    if (text.isEmpty())
        return {};
    // Tried with milliseconds first, the form isoText() writes; the plain ISO form is the second
    // attempt.
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(text, Qt::ISODate);
    // Brought to UTC so that times sent with different offsets are held alike.
    return parsed.isValid() ? parsed.toUTC() : QDateTime();
}

QString isoText(const QDateTime &when)
{
    // An invalid time becomes an empty string, which parseIso() turns back into an invalid time,
    // so "not opened" survives the cache.
    return when.isValid() ? when.toUTC().toString(Qt::ISODateWithMs) : QString();
}
} // namespace

ProductInboxItem ProductInboxItem::fromJson(const QJsonObject &object)
{
    ProductInboxItem item;
    item.id = jsonToInt64(object.value(QLatin1String("id")));
    item.campaign_id = jsonToInt64(object.value(QLatin1String("campaign_id")));
    item.occurrence_key = stringOr(object, "occurrence_key", QString());
    item.is_test = boolOf(object, "is_test");
    item.title = stringOr(object, "title", QString());
    item.body = stringOr(object, "body", QString());
    item.priority = stringOr(object, "priority", QStringLiteral("product"));
    item.action_type = stringOr(object, "action_type", QStringLiteral("none"));
    item.action_payload = stringOr(object, "action_payload", QString());
    item.show_toast = boolOf(object, "show_toast");
    item.show_banner = boolOf(object, "show_banner");
    item.created_at = parseIso(object.value(QLatin1String("created_at")));
    item.opened_at = parseIso(object.value(QLatin1String("opened_at")));
    item.clicked_at = parseIso(object.value(QLatin1String("clicked_at")));
    item.dismissed_at = parseIso(object.value(QLatin1String("dismissed_at")));

    // The member starts out holding "inbox". It is emptied first so that the order of the reply
    // decides.
    item.surfaces.clear();
    const QJsonValue surfaces = object.value(QLatin1String("surfaces"));
    if (surfaces.isArray()) {
        for (const QJsonValue &entry : surfaces.toArray()) {
            // An entry that is not a string converts to an empty one and is left out with the
            // blank ones.
            const QString surface = entry.toString().trimmed();
            if (!surface.isEmpty())
                item.surfaces.append(surface);
        }
    }
    // Every item belongs to the inbox: ["banner"] becomes ["inbox", "banner"], and a missing list
    // becomes ["inbox"].
    if (!item.surfaces.contains(QStringLiteral("inbox")))
        item.surfaces.prepend(QStringLiteral("inbox"));
    return item;
}

QJsonObject ProductInboxItem::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("campaign_id"), campaign_id},
        {QStringLiteral("occurrence_key"), occurrence_key},
        {QStringLiteral("is_test"), is_test},
        {QStringLiteral("title"), title},
        {QStringLiteral("body"), body},
        {QStringLiteral("priority"), priority},
        {QStringLiteral("action_type"), action_type},
        {QStringLiteral("action_payload"), action_payload},
        {QStringLiteral("surfaces"), QJsonArray::fromStringList(surfaces)},
        {QStringLiteral("show_toast"), show_toast},
        {QStringLiteral("show_banner"), show_banner},
        {QStringLiteral("created_at"), isoText(created_at)},
        {QStringLiteral("opened_at"), isoText(opened_at)},
        {QStringLiteral("clicked_at"), isoText(clicked_at)},
        {QStringLiteral("dismissed_at"), isoText(dismissed_at)},
    };
}

// A click or a dismissal alone already counts as read, even when no opening time came with it.
bool ProductInboxItem::unread() const
{
    return !opened_at.isValid() && !clicked_at.isValid() && !dismissed_at.isValid();
}

int ProductInboxItem::priorityRank() const
{
    if (priority == QLatin1String("urgent"))
        return 2;
    if (priority == QLatin1String("product"))
        return 1;
    return 0;
}

ProductInboxResult ProductInboxResult::fromJson(const QJsonObject &object)
{
    ProductInboxResult result;
    // Any object counts as a successful result, even an empty one. Callers that need to tell an
    // empty cache file apart must test the object before calling this.
    result.ok = true;
    const QJsonValue count = object.value(QLatin1String("unread_count"));
    if (count.isDouble()) {
        const double d = count.toDouble();
        if (d == double(qint64(d)) && d >= INT_MIN && d <= INT_MAX)
            result.unread_count = int(d);
    }
    const QJsonValue items = object.value(QLatin1String("items"));
    if (items.isArray()) {
        for (const QJsonValue &entry : items.toArray()) {
            // Counts the items kept, so entries skipped for lacking an object or an id do not use
            // up the limit.
            if (result.items.size() >= kMaxItems)
                break;
            if (!entry.isObject())
                continue;
            const ProductInboxItem item = ProductInboxItem::fromJson(entry.toObject());
            // An id is what later events are matched and reported by, so an item without one could
            // not be handled.
            if (item.id > 0)
                result.items.append(item);
        }
    }
    // A count that is missing, zero, negative or fractional is replaced by counting: three items
    // of which one was opened give 2. A positive count from the backend stands even if it exceeds
    // the items kept here.
    if (result.unread_count < 1) {
        result.unread_count = 0;
        for (const ProductInboxItem &item : std::as_const(result.items))
            result.unread_count += item.unread() ? 1 : 0;
    }
    return result;
}

// ok, error, httpStatus and tag describe one fetch and are not written; reading the object back
// sets ok anew.
QJsonObject ProductInboxResult::toJson() const
{
    QJsonArray array;
    for (const ProductInboxItem &item : items)
        array.append(item.toJson());
    return QJsonObject{{QStringLiteral("items"), array}, {QStringLiteral("unread_count"), unread_count}};
}
