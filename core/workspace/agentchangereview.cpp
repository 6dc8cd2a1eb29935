#include "core/workspace/agentchangereview.h"

#include "core/events/eventbus.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonObject>

namespace {
AgentChangeReview::Services g_services;

bool failWith(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

IFileBackend *currentBackend(const AgentChangeReview::Services &services)
{
    return services.workspace ? services.workspace->fileBackend() : nullptr;
}

QString backendMessageOr(const FileIoResult &io, const QString &fallback)
{
    return io.message.isEmpty() ? fallback : io.message;
}
}

void AgentChangeReview::bind(const Services &services)
{
    g_services = services;
}

AgentChangeReview::Services AgentChangeReview::bound()
{
    return g_services;
}

FileChangeRecord FileChangeRecord::fromStagedWrite(const PendingWrite &write)
{
    FileChangeRecord record;
    record.path = write.relativePath;
    record.absolutePath = write.absolutePath;
    record.before = write.before;
    record.after = write.content;
    record.created = write.isNewFile;
    record.staged = true;
    record.conversationId = write.conversationId;
    return record;
}

bool AgentChangeReview::accept(const FileChangeRecord &record, QString *error)
{
    if (!record.staged)
        return true;
    const Services services = g_services;
    PendingWritesStore *store = services.pendingWrites;
    if (!store)
        return failWith(error, QStringLiteral("File backend missing"));

    QString text = record.after;
    if (store->has(record.absolutePath)) {
        text = store->get(record.absolutePath).content;
    } else if (record.afterTruncated) {
        // Writing the cut text would replace the file by its first part.
        return failWith(error, QStringLiteral("The staged text is incomplete and cannot be applied."));
    }

    IFileBackend *backend = currentBackend(services);
    if (!backend)
        return failWith(error, QStringLiteral("File backend missing"));
    const FileIoResult written = backend->write(record.absolutePath, text.toUtf8(), IFileBackend::WriteMode::Atomic);
    if (!written.ok)
        return failWith(error, backendMessageOr(written, QStringLiteral("Write failed while applying.")));

    store->clear(record.absolutePath);
    QJsonObject payload;
    payload.insert(QStringLiteral("path"), record.path);
    payload.insert(QStringLiteral("absolute_path"), record.absolutePath);
    payload.insert(QStringLiteral("created"), record.created);
    payload.insert(QStringLiteral("staged"), false);
    payload.insert(QStringLiteral("from_accept"), true);
    payload.insert(QStringLiteral("conversation_id"), record.conversationId);
    if (services.bus)
        services.bus->publish(QStringLiteral("workspace.file_written"), QString(), payload);
    return true;
}

bool AgentChangeReview::reject(const FileChangeRecord &record, QString *error)
{
    const Services services = g_services;
    if (record.staged) {
        if (services.pendingWrites)
            services.pendingWrites->clear(record.absolutePath);
        return true;
    }
    if (record.before == QLatin1String("<binary>"))
        return failWith(error, QStringLiteral("Cannot revert a binary snapshot."));
    IFileBackend *backend = currentBackend(services);
    if (!backend)
        return failWith(error, QStringLiteral("File backend missing"));

    if (record.created && record.before.isEmpty()) {
        const FileIoResult removed = backend->remove(record.absolutePath, false);
        if (!removed.ok)
            return failWith(error, backendMessageOr(removed, QStringLiteral("Failed to delete newly created file.")));
        return true;
    }
    if (record.beforeTruncated)
        return failWith(error, QStringLiteral("The earlier text is incomplete and cannot be restored."));
    const FileIoResult written =
        backend->write(record.absolutePath, record.before.toUtf8(), IFileBackend::WriteMode::Atomic);
    if (!written.ok)
        return failWith(error, backendMessageOr(written, QStringLiteral("Short write while reverting.")));
    return true;
}
