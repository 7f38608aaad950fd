/*
 * Runs the contacts sync. startSync refuses a second run while one is in progress, and refuses any
 * run after a permission failure. Otherwise it exports contacts on the thread pool through a copy
 * of the exporter and converts each payload with contactObject. It then emits a fetched status,
 * one data event per batch of batchSize contacts with m_batchPause between batches, and a complete
 * event. Every event goes through emitEvent, which wraps the payload with a type and a millisecond
 * timestamp before handing it to sendMessage. m_isRunning is set before the first suspension and
 * cleared on every return that leaves the object alive.
 */
#include "contactssyncservice.h"

#include "protocol/envelope.h"
#include "platform/task.h"

#include <QJsonArray>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTimer>

namespace velto {

// Delegates to the full constructor with a default-constructed exporter and the default pause.
ContactsSyncService::ContactsSyncService(QObject* parent)
    : ContactsSyncService(ContactsExporter(), defaultBatchPause, parent)
{
}

// The exporter is taken by value and moved in. batchPause is the wait between consecutive data
// events.
ContactsSyncService::ContactsSyncService(ContactsExporter exporter, std::chrono::milliseconds batchPause,
                                         QObject* parent)
    : QObject(parent)
    , m_exporter(std::move(exporter))
    , m_batchPause(batchPause)
{
}

ContactsSyncService::~ContactsSyncService() = default;

QJsonObject ContactsSyncService::contactObject(const ContactPayload& payload)
{
    // name is always present. Each optional field below is added only when set, so an absent field
    // is left out rather than sent as null.
    QJsonObject object{{QStringLiteral("name"), payload.name}};
    if (payload.apple_contact_id)
        object.insert(QStringLiteral("apple_contact_id"), *payload.apple_contact_id);
    if (payload.organization)
        object.insert(QStringLiteral("organization"), *payload.organization);
    if (payload.job_title)
        object.insert(QStringLiteral("job_title"), *payload.job_title);
    if (payload.phone_numbers)
        object.insert(QStringLiteral("phone_numbers"), QJsonArray::fromStringList(*payload.phone_numbers));
    if (payload.email_addresses)
        object.insert(QStringLiteral("email_addresses"), QJsonArray::fromStringList(*payload.email_addresses));
    if (payload.notes)
        object.insert(QStringLiteral("notes"), *payload.notes);
    // Each URL becomes a {label, value} object, in the payload's order.
    if (payload.urls) {
        QJsonArray urls;
        for (const ContactURL& url : *payload.urls)
            urls.append(QJsonObject{{QStringLiteral("label"), url.label}, {QStringLiteral("value"), url.value}});
        object.insert(QStringLiteral("urls"), urls);
    }
    return object;
}

void ContactsSyncService::emitEvent(const QString& type, const QJsonObject& payload)
{
    // With no sink the event is dropped, and startSync still runs to its end.
    if (!sendMessage)
        return;
    sendMessage(QJsonObject{{QStringLiteral("type"), type},
                            {QStringLiteral("timestamp"), Envelope::nowMilliseconds()},
                            {QStringLiteral("payload"), payload}});
}

QCoro::Task<ContactSyncResult> ContactsSyncService::startSync()
{
    // Both refusals return before m_isRunning is set, so they change no state and emit no event.
    if (m_isRunning)
        co_return ContactSyncResult{false, QStringLiteral("Contacts sync already running")};
    if (m_permissionDenied)
        co_return ContactSyncResult{false, QStringLiteral("Contacts access denied. Grant in System Settings.")};

    // Set before the first co_await, so a startSync called while this one is suspended is refused.
    m_isRunning = true;
    emitEvent(QStringLiteral("contacts:sync:status"), {{QStringLiteral("phase"), QStringLiteral("preparing")}});
    m_logger.info(QStringLiteral("Fetching contacts from macOS Contacts app..."));

    // The exporter blocks while it reads: a copy of it runs on the pool, so that nothing here
    // is touched from there, and the object may go away meanwhile.
    const Guard<ContactsSyncService> guard(this);
    // contactObject is static and the lambda captures only the exporter copy, so the pool thread
    // builds the JSON without touching this object. An export error is reduced to its description
    // string.
    auto future = QtConcurrent::run([exporter = m_exporter]() -> Result<QList<QJsonObject>, QString> {
        auto exported = exporter.exportContacts();
        if (!exported)
            return fail(exported.error().description());
        QList<QJsonObject> objects;
        objects.reserve(exported->size());
        for (const ContactPayload& payload : std::as_const(*exported))
            objects.append(contactObject(payload));
        return objects;
    });
    // Execution resumes once the pool task ends. The guard is checked before any member is used,
    // because the object may have been destroyed meanwhile.
    auto objects = co_await future;
    if (!guard.alive())
        co_return ContactSyncResult{false, QStringLiteral("Contacts sync cancelled")};

    if (!objects) {
        const QString description = objects.error();
        // Any failure whose description contains "permission", in any letter case, latches
        // m_permissionDenied. Every later startSync is then refused without running the exporter.
        if (description.toLower().contains(QLatin1String("permission")))
            m_permissionDenied = true;
        m_logger.error(QStringLiteral("Contacts sync failed: %1").arg(description));
        emitEvent(QStringLiteral("contacts:sync:complete"),
                  {{QStringLiteral("success"), false}, {QStringLiteral("message"), description}});
        m_isRunning = false;
        co_return ContactSyncResult{false, description};
    }

    const qsizetype count = objects->size();
    m_logger.info(QStringLiteral("Retrieved %1 contacts").arg(count));
    // An empty address book completes successfully with no fetched status and no data events.
    if (count == 0) {
        emitEvent(QStringLiteral("contacts:sync:complete"),
                  {{QStringLiteral("success"), true}, {QStringLiteral("message"), QStringLiteral("No contacts found")}});
        m_isRunning = false;
        co_return ContactSyncResult{true, QStringLiteral("No contacts found")};
    }

    // This is ceiling division. For example, 60 contacts with batchSize 25 give (60 + 24) / 25 = 3
    // batches.
    const qsizetype batches = (count + batchSize - 1) / batchSize;
    emitEvent(QStringLiteral("contacts:sync:status"),
              {{QStringLiteral("phase"), QStringLiteral("fetched")},
               {QStringLiteral("totalContacts"), count},
               {QStringLiteral("totalBatches"), batches}});
    m_logger.info(QStringLiteral("Sending %1 contacts in %2 batches").arg(count).arg(batches));

    // Batches are numbered from 1, and first is the index of the batch's first contact. In the
    // 60-contact example the batches hold indices 0–24, 25–49 and 50–59, the last taking whatever
    // remains.
    for (qsizetype batch = 1; batch <= batches; ++batch) {
        QJsonArray contacts;
        const qsizetype first = (batch - 1) * batchSize;
        for (qsizetype i = first; i < std::min(count, first + batchSize); ++i)
            contacts.append((*objects)[i]);
        emitEvent(QStringLiteral("contacts:sync:data"),
                  {{QStringLiteral("batch"), batch},
                   {QStringLiteral("totalBatches"), batches},
                   {QStringLiteral("contacts"), contacts}});
        // There is no pause after the last batch, so the complete event follows at once. Each
        // pause is a suspension, hence the guard check after it.
        if (batch < batches) {
            co_await QCoro::sleepFor(m_batchPause);
            if (!guard.alive())
                co_return ContactSyncResult{false, QStringLiteral("Contacts sync cancelled")};
        }
    }

    // contactsProcessed and contactsImported both report the full count.
    emitEvent(QStringLiteral("contacts:sync:complete"),
              {{QStringLiteral("success"), true},
               {QStringLiteral("message"), QStringLiteral("Synced %1 contacts").arg(count)},
               {QStringLiteral("contactsProcessed"), count},
               {QStringLiteral("contactsImported"), count}});
    m_isRunning = false;
    co_return ContactSyncResult{true, QStringLiteral("Contacts synced successfully")};
}

} // namespace velto
