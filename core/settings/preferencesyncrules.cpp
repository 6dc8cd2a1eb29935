/*
 * Sorts preference ids into fixed lists and uses them to decide whether a pulled value replaces,
 * tightens or leaves the local one. ruleFor turns list membership into a Rule, and acceptedValue
 * acts on that Rule, then tests the guard lists again to choose how to combine the two values.
 * Nothing is stored between calls, so the outcome depends only on the arguments.
 */
#include "core/settings/preferencesyncrules.h"

#include <QStringList>

#include <initializer_list>

namespace {

// The match is exact and case-sensitive, so a misspelt id in a list simply never matches and ends
// up under Rule::Keep.
bool among(const QString &id, std::initializer_list<const char *> ids)
{
    for (const char *candidate : ids) {
        if (id == QLatin1String(candidate))
            return true;
    }
    return false;
}

// Display and comfort: nothing here opens the machine or acts unasked.
bool follows(const QString &id)
{
    return among(id, {"privacy_mode", "email_privacy_enabled", "tips_enabled", "show_empty_state_tips",
                      "completion_sound", "system_notifications", "warning_notifications",
                      "prefer_notifications_same_as_chat", "product_announcements", "keep_computer_awake",
                      "default_model", "auto_optimize_for", "queue_message_default_behavior",
                      "queue_manual_send_behavior", "usage_summary_display", "agent_autocomplete",
                      "follow_up_suggestions", "voice_submit_keywords", "include_submodules_in_review",
                      "include_untracked_in_review", "review_approach", "commit_attribution", "pr_attribution",
                      "branch_prefix", "pr_link_destination", "enabled_models", "docs_urls", "cloud_default_model",
                      "cloud_default_repo", "cloud_base_branch"});
}

// Switches whose safe side is on.
bool guardOn(const QString &id)
{
    return among(id, {"file_deletion_protection", "external_file_protection", "mcp_tools_protection",
                      "wait_for_mcp_auth"});
}

// Switches whose safe side is off: each opens the machine, lifts an ask or
// starts work unasked when on.
bool guardOff(const QString &id)
{
    return among(id, {"remote_control_enabled", "import_third_party_configs", "auto_approve_mode_transitions",
                      "web_search_tool_enabled", "auto_accept_web_search", "web_fetch_tool_enabled",
                      "continue_interrupted_agents", "start_agent_review_on_commit",
                      "auto_run_review_on_agent_finish", "auto_format_on_agent_finish", "on_demand_usage"});
}

// Choices from the most open to the strictest.
QStringList strictness(const QString &id)
{
    // Position is the ranking: acceptedValue compares indexes, so reordering these entries changes
    // which value wins.
    if (id == QLatin1String("auto_run_network_access"))
        return {QStringLiteral("allow"), QStringLiteral("default"), QStringLiteral("deny")};
    if (id == QLatin1String("cloud_network_mode"))
        return {QStringLiteral("allow_all"), QStringLiteral("default_allowlist"), QStringLiteral("allowlist_only")};
    // The empty list also tells ruleFor that the id is not a ranked choice.
    return {};
}

bool isBlockList(const QString &id)
{
    return id == QLatin1String("team_repo_block_patterns");
}

} // namespace

namespace PreferenceSyncRules {

Rule ruleFor(const QString &id)
{
    if (follows(id))
        return Rule::Follow;
    if (guardOn(id) || guardOff(id) || !strictness(id).isEmpty() || isBlockList(id))
        return Rule::TightenOnly;
    return Rule::Keep;
}

QVariant acceptedValue(const QString &id, const QVariant &current, const QVariant &pulled)
{
    switch (ruleFor(id)) {
    case Rule::Follow:
        return pulled;
    case Rule::Keep:
        return current;
    case Rule::TightenOnly:
        break;
    }
    // One true is enough: local off with pulled on gives on, and a pulled off cannot clear a local
    // on.
    if (guardOn(id))
        return QVariant(current.toBool() || pulled.toBool());
    // Both must be true to stay on, so an invalid pulled value, which reads as false, switches it
    // off.
    if (guardOff(id))
        return QVariant(current.toBool() && pulled.toBool());
    if (isBlockList(id)) {
        // Local entries keep their order and come first: a, b pulled with b, c gives a, b, c. An
        // empty pull removes nothing.
        QStringList merged = current.toStringList();
        for (const QString &entry : pulled.toStringList()) {
            if (!merged.contains(entry))
                merged.append(entry);
        }
        return QVariant(merged);
    }
    const QStringList order = strictness(id);
    const qsizetype here = order.indexOf(current.toString());
    const qsizetype there = order.indexOf(pulled.toString());
    // With local "default" (1), a pulled "deny" (2) wins and "allow" (0) does not. An unknown
    // pulled value has index -1 and is never taken; a tie keeps the local value.
    return there > here ? pulled : current;
}

} // namespace PreferenceSyncRules
