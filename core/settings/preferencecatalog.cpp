/*
 * Builds the table of user preferences, giving each row its id, place in the settings pages,
 * texts, type, scope, default, options and storage key. Small helpers, one per value type, fill a
 * PreferenceDef through a common function, and buildCatalog appends the results in order. The
 * catalog accessor builds the table on its first call and hands out the same list afterwards.
 * AppSettings works from such definitions: the type steers decoding and JSON conversion, the
 * default stands in for an absent value, and the scope decides whether account values are
 * considered. Ids and option ids are stored or exchanged as data, so renaming one leaves existing
 * values behind, whereas titles and descriptions are display text.
 */
#include "core/settings/userpreferences.h"

#include <QCoreApplication>

namespace {

// A row with this scope stays under the control of this machine: mergeAccountPrefs skips it
// whatever the account sends.
constexpr PreferenceDef::Scope L = PreferenceDef::Local;
// A row with this scope can change through sync without the user touching it here, once
// PreferenceSyncRules has passed the incoming value.
constexpr PreferenceDef::Scope A = PreferenceDef::Account;

// Common end of the typed helpers. It leaves the option lists empty, which is right for every type
// but Enum. The texts must be UTF-8, since some hold characters outside ASCII, such as the dash in
// "0.8–1.6" and the sign in "credit×100".
PreferenceDef row(const char *id, const char *tab, const char *section, const char *title, const char *description,
                  PreferenceDef::Type type, PreferenceDef::Scope scope, QVariant defaultValue, const char *storageKey)
{
    PreferenceDef def;
    def.id = QString::fromUtf8(id);
    def.tab = QString::fromUtf8(tab);
    def.section = QString::fromUtf8(section);
    def.title = QString::fromUtf8(title);
    def.description = QString::fromUtf8(description);
    def.type = type;
    def.scope = scope;
    def.defaultValue = std::move(defaultValue);
    // May be empty. AppSettings asks resolvedStorageKey for the key instead of reading this field.
    def.storageKey = QString::fromUtf8(storageKey);
    return def;
}

// The bool parameter makes the default a bool variant, the same type decodeStored returns for such
// a row, so default and decoded value compare directly in setPreference.
PreferenceDef b(const char *id, const char *tab, const char *section, const char *title, const char *description,
                bool defaultValue, PreferenceDef::Scope scope, const char *storageKey = "")
{
    return row(id, tab, section, title, description, PreferenceDef::Bool, scope, QVariant(defaultValue), storageKey);
}

// The default is an int, but the row has no field for a minimum or maximum. Whoever reads such a
// preference gets the stored number unclamped.
PreferenceDef i(const char *id, const char *tab, const char *section, const char *title, const char *description,
                int defaultValue, PreferenceDef::Scope scope, const char *storageKey = "")
{
    return row(id, tab, section, title, description, PreferenceDef::Int, scope, QVariant(defaultValue), storageKey);
}

// Taking the default as a double keeps the variant a double even if a row is written with a whole
// number such as 1.
PreferenceDef n(const char *id, const char *tab, const char *section, const char *title, const char *description,
                double defaultValue, PreferenceDef::Scope scope, const char *storageKey = "")
{
    return row(id, tab, section, title, description, PreferenceDef::Double, scope, QVariant(defaultValue),
               storageKey);
}

// Free text: decodeStored keeps whatever string is stored. An empty string is therefore a value in
// its own right and does not bring the default back; that happens only when nothing is stored.
PreferenceDef s(const char *id, const char *tab, const char *section, const char *title, const char *description,
                const char *defaultValue, PreferenceDef::Scope scope, const char *storageKey = "")
{
    return row(id, tab, section, title, description, PreferenceDef::String, scope,
               QVariant(QString::fromUtf8(defaultValue)), storageKey);
}

// The default has to be one of the option ids, because decodeStored returns it for an unlisted
// value without checking it in turn.
PreferenceDef e(const char *id, const char *tab, const char *section, const char *title, const char *description,
                const char *defaultValue, std::initializer_list<std::pair<const char *, const char *>> options,
                PreferenceDef::Scope scope,
                const char *storageKey = "")
{
    PreferenceDef def = row(id, tab, section, title, description, PreferenceDef::Enum, scope,
                            QVariant(QString::fromUtf8(defaultValue)), storageKey);
    // Id and title are appended together, so the same index in both lists belongs to one option.
    // The loop's title hides the parameter of that name, which row() has already used.
    for (const auto &[option, title] : options) {
        def.options.append(QString::fromUtf8(option));
        def.optionTitles.append(QString::fromUtf8(title));
    }
    return def;
}

// Takes no default: a list starts empty. What an empty list means differs from row to row, from
// "no restriction" to "ask first", so the description has to say it.
PreferenceDef l(const char *id, const char *tab, const char *section, const char *title, const char *description,
                PreferenceDef::Scope scope, const char *storageKey = "")
{
    return row(id, tab, section, title, description, PreferenceDef::List, scope, QVariant(QStringList()),
               storageKey);
}

// QT_TRANSLATE_NOOP marks a text for the translation tools and yields the source text unchanged,
// so the table holds untranslated strings. They have to be looked up in the "UserPreferences"
// context when shown, and every new text needs the same context to be found. Tab names and ids
// stay outside translation because they are identifiers.
QList<PreferenceDef> buildCatalog()
{
    QList<PreferenceDef> rows;
    // A capacity hint that saves reallocations; the list still grows if more rows are added.
    rows.reserve(121);
    // Takes the row by value and moves it in, so the strings of the temporary are not copied
    // again.
    const auto add = [&rows](PreferenceDef def) { rows.append(std::move(def)); };

    // An unlisted stored value reads as no_training, the middle choice, and not as off.
    add(e("privacy_mode", "general", QT_TRANSLATE_NOOP("UserPreferences", "Account"),
          QT_TRANSLATE_NOOP("UserPreferences", "Privacy Mode"),
          QT_TRANSLATE_NOOP("UserPreferences", "How Vorlex-server retains request metadata. No storage keeps only token counts."),
          "no_training", {{"off", QT_TRANSLATE_NOOP("UserPreferences", "Off")}, {"no_training", QT_TRANSLATE_NOOP("UserPreferences", "No training")}, {"no_storage", QT_TRANSLATE_NOOP("UserPreferences", "No storage")}}, A));
    // From the account, a JSON true is taken as true, while the string "true" or the number 1 is
    // not a JSON bool and gives the default false.
    add(b("email_privacy_enabled", "general", QT_TRANSLATE_NOOP("UserPreferences", "Account"),
          QT_TRANSLATE_NOOP("UserPreferences", "Hide email"),
          QT_TRANSLATE_NOOP("UserPreferences", "Hide your email address in shared links and exports."),
          false, A));
    // Rows are not linked to each other in this table. Turning this one off leaves
    // show_empty_state_tips at its own value, so code that wants both has to read both.
    add(b("tips_enabled", "general", QT_TRANSLATE_NOOP("UserPreferences", "Preferences"),
          QT_TRANSLATE_NOOP("UserPreferences", "Tips"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show empty-state tips and getting-started chips in Agents."),
          true, A));
    add(b("show_empty_state_tips", "general", QT_TRANSLATE_NOOP("UserPreferences", "Preferences"),
          QT_TRANSLATE_NOOP("UserPreferences", "Empty-state tips"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show suggested prompts when a conversation is empty."),
          true, A));
    // The switch follows the account while the path in the next row stays local, since a file path
    // from one machine need not exist on another.
    add(b("completion_sound", "general", QT_TRANSLATE_NOOP("UserPreferences", "Preferences"),
          QT_TRANSLATE_NOOP("UserPreferences", "Completion Sound"),
          QT_TRANSLATE_NOOP("UserPreferences", "Play a sound when an agent finishes its turn."),
          false, A));
    // The empty default is meaningful and must survive decoding; as a String row it does.
    add(s("completion_sound_path", "general", QT_TRANSLATE_NOOP("UserPreferences", "Preferences"),
          QT_TRANSLATE_NOOP("UserPreferences", "Custom chime path"),
          QT_TRANSLATE_NOOP("UserPreferences", "Optional local audio file for the completion sound. Empty uses the default beep."),
          "", L));
    // "default" is an option id here, not the default of the row, which is "remember". The rows of
    // the appearance tab are all local, so a synced account does not rearrange this machine's
    // window.
    add(e("window_layout", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Window Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Remember the last sidebar/panel layout or always start with the default."),
          "remember", {{"remember", QT_TRANSLATE_NOOP("UserPreferences", "Remember the last layout")}, {"default", QT_TRANSLATE_NOOP("UserPreferences", "Default layout")}}, L));
    add(b("title_bar_visible", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Title Bar"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show the title bar above the workbench."),
          true, L));
    // Has a settings key of its own, and AppSettings reads and writes it through
    // statusBarVisible() and setStatusBarVisible(). The id is repeated there as a constant, so
    // both have to change together.
    add(b("status_bar_visible", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Status Bar"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show the status bar at the bottom of the window."),
          true, L, "workbench/statusBarVisible"));
    // The stored value is the option id "sidebar", while the title shown is "Side bar"; rewording
    // the title does not affect stored choices.
    add(e("review_control_location", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Review Control Location"),
          QT_TRANSLATE_NOOP("UserPreferences", "Where agent file review (Accept/Reject) is shown."),
          "sidebar", {{"sidebar", QT_TRANSLATE_NOOP("UserPreferences", "Side bar")}, {"editor", QT_TRANSLATE_NOOP("UserPreferences", "Editor")}}, L));
    // Off by default, so closing the last tab leaves the editor area in place until the user opts
    // in.
    add(b("auto_hide_editor_when_empty", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto-Hide Editor When Empty"),
          QT_TRANSLATE_NOOP("UserPreferences", "Hide the editor area when no editor tab is open."),
          false, L));
    // Turning this off concerns where conversations open; the density used in editor tabs has its
    // own row, editor_conversation_density, and keeps its value.
    add(b("open_chat_as_editor_tabs", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Open Chat as Editor Tabs"),
          QT_TRANSLATE_NOOP("UserPreferences", "Open agent conversations as editor tabs. Off keeps them in the Agents side panel only."),
          true, L));
    add(b("pinned_title_actions", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Pinned title actions"),
          QT_TRANSLATE_NOOP("UserPreferences", "Keep the main actions pinned in the title bar."),
          true, L));
    // A switch worded as a reduction: true removes the translucent look, and the default false
    // keeps it.
    add(b("reduce_transparency", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Chrome"),
          QT_TRANSLATE_NOOP("UserPreferences", "Reduce transparency"),
          QT_TRANSLATE_NOOP("UserPreferences", "Use solid backgrounds instead of translucent surfaces."),
          false, L));
    add(b("font_smoothing", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Chrome"),
          QT_TRANSLATE_NOOP("UserPreferences", "Font smoothing"),
          QT_TRANSLATE_NOOP("UserPreferences", "Smooth the edges of interface fonts."),
          true, L));
    // Returns to the Layout section after two Chrome rows, so rows of one section are not
    // necessarily adjacent. It shares the id "remember" with window_layout, but the two are stored
    // apart.
    add(e("window_restoration", "appearance", QT_TRANSLATE_NOOP("UserPreferences", "Layout"),
          QT_TRANSLATE_NOOP("UserPreferences", "Window Restoration"),
          QT_TRANSLATE_NOOP("UserPreferences", "Restore the last folder and window size on launch, or start empty."),
          "remember", {{"remember", QT_TRANSLATE_NOOP("UserPreferences", "Restore the last window")}, {"empty", QT_TRANSLATE_NOOP("UserPreferences", "Start empty")}}, L));
    add(b("continue_interrupted_agents", "general", QT_TRANSLATE_NOOP("UserPreferences", "Notifications"),
          QT_TRANSLATE_NOOP("UserPreferences", "Continue Interrupted Agents"),
          QT_TRANSLATE_NOOP("UserPreferences", "Resume agents that were interrupted when Vorlex closed."),
          true, A));
    // Independent of the next row in storage. Warnings are described as an addition to these
    // notifications, so their own switch starts off.
    add(b("system_notifications", "general", QT_TRANSLATE_NOOP("UserPreferences", "Notifications"),
          QT_TRANSLATE_NOOP("UserPreferences", "System Notifications"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show desktop notifications when an agent finishes or needs input."),
          true, A));
    add(b("warning_notifications", "general", QT_TRANSLATE_NOOP("UserPreferences", "Notifications"),
          QT_TRANSLATE_NOOP("UserPreferences", "Warning Notifications"),
          QT_TRANSLATE_NOOP("UserPreferences", "Also show desktop notifications for warnings."),
          false, A));
    // Narrows system_notifications instead of replacing it: the default false keeps toasts even
    // for a focused conversation.
    add(b("prefer_notifications_same_as_chat", "general", QT_TRANSLATE_NOOP("UserPreferences", "Notifications"),
          QT_TRANSLATE_NOOP("UserPreferences", "Prefer notifications same as chat"),
          QT_TRANSLATE_NOOP("UserPreferences", "Skip desktop toasts when the conversation tab is already focused."),
          false, A));
    add(b("product_announcements", "general", QT_TRANSLATE_NOOP("UserPreferences", "Notifications"),
          QT_TRANSLATE_NOOP("UserPreferences", "Product announcements"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show inbox, toasts, and banners for Vorlex product news such as new models."),
          true, A));
    // Off until chosen, so a running agent does not change the sleep behaviour of a machine by
    // default.
    add(b("keep_computer_awake", "general", QT_TRANSLATE_NOOP("UserPreferences", "System"),
          QT_TRANSLATE_NOOP("UserPreferences", "Keep This Computer Awake"),
          QT_TRANSLATE_NOOP("UserPreferences", "Prevent sleep while an agent is running."),
          false, A));
    // The default false is not what an unset preference reads as: preference() returns
    // localApiEnabled() while no value is stored. Setting it also calls setLocalApiEnabled, so the
    // preference and that setting move together.
    add(b("remote_control_enabled", "general", QT_TRANSLATE_NOOP("UserPreferences", "System"),
          QT_TRANSLATE_NOOP("UserPreferences", "Remote Control"),
          QT_TRANSLATE_NOOP("UserPreferences", "Enable the local HTTP/WebSocket control API."),
          false, A));
    // Ids and titles diverge here: "default" is shown as "In the background" and "none" as "Off".
    // Matching is case-sensitive, so "silentlyapplyonquit" is unlisted and reads as "default".
    add(e("update_mode", "general", QT_TRANSLATE_NOOP("UserPreferences", "Updates"),
          QT_TRANSLATE_NOOP("UserPreferences", "Update Mode"),
          QT_TRANSLATE_NOOP("UserPreferences", "How Vorlex checks for new desktop builds (Rivode-style). In the background downloads them as they come; Manual only checks when you ask; Off disables checks."),
          "default", {{"default", QT_TRANSLATE_NOOP("UserPreferences", "In the background")}, {"manual", QT_TRANSLATE_NOOP("UserPreferences", "Manual")}, {"start", QT_TRANSLATE_NOOP("UserPreferences", "At start")}, {"silentlyApplyOnQuit", QT_TRANSLATE_NOOP("UserPreferences", "Install on quit")}, {"none", QT_TRANSLATE_NOOP("UserPreferences", "Off")}}, L));
    // An unlisted value falls back to stable, so a damaged setting does not move the machine to
    // prereleases.
    add(e("update_release_track", "general", QT_TRANSLATE_NOOP("UserPreferences", "Updates"),
          QT_TRANSLATE_NOOP("UserPreferences", "Release Track"),
          QT_TRANSLATE_NOOP("UserPreferences", "Stable skips prerelease builds on the setup feed."),
          "stable", {{"stable", QT_TRANSLATE_NOOP("UserPreferences", "Stable")}, {"prerelease", QT_TRANSLATE_NOOP("UserPreferences", "Prerelease")}}, L));
    // Starts off, so instruction files written for other tools become rules only after the user
    // asks for it.
    add(b("import_third_party_configs", "general", QT_TRANSLATE_NOOP("UserPreferences", "Preferences"),
          QT_TRANSLATE_NOOP("UserPreferences", "Include third-party plugins, skills, and other configs"),
          QT_TRANSLATE_NOOP("UserPreferences", "Also load .claude, CLAUDE.md, and Copilot instruction files as rules."),
          false, A));
    // "last_used" is stored as that word, not as a host name, so syncing the row does not carry a
    // host to other machines.
    add(e("default_agent_environment", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Default Environment"),
          QT_TRANSLATE_NOOP("UserPreferences", "Where new agents run: this machine, last SSH host, or a cloud-style remote."),
          "local", {{"local", QT_TRANSLATE_NOOP("UserPreferences", "This machine")}, {"last_used", QT_TRANSLATE_NOOP("UserPreferences", "Last SSH host")}, {"cloud", QT_TRANSLATE_NOOP("UserPreferences", "Cloud")}}, A));
    // Shares its value with the AI model setting: reads go through aiModel() and writes through
    // setAiModel(). The empty default of this row is therefore not what preference() falls back
    // to; the getter decides.
    add(s("default_model", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Default Model"),
          QT_TRANSLATE_NOOP("UserPreferences", "Preferred cloud model for new conversations."),
          "", A, "ai/model"));
    // The range stands in the description alone. A stored 3.0 comes back as 3.0, because the
    // definition has no limits to apply.
    add(n("text_size_scale", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Text Size"),
          QT_TRANSLATE_NOOP("UserPreferences", "Scale agent transcript text (0.8–1.6)."),
          1.0, L));
    // Stored apart from text_size_scale; changing one scale does not adjust the other in the
    // store.
    add(n("plan_text_size_scale", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Plan editor text size"),
          QT_TRANSLATE_NOOP("UserPreferences", "Scale plan markdown in the transcript."),
          1.0, L));
    // Uses the same two option ids as the next row, but each has its own value, so a compact panel
    // can go with default spacing in editor tabs.
    add(e("conversation_density", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Conversation Density"),
          QT_TRANSLATE_NOOP("UserPreferences", "Compact tool cards and spacing in the agent transcript."),
          "default", {{"default", QT_TRANSLATE_NOOP("UserPreferences", "Default")}, {"compact", QT_TRANSLATE_NOOP("UserPreferences", "Compact")}}, L));
    add(e("editor_conversation_density", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Editor conversation density"),
          QT_TRANSLATE_NOOP("UserPreferences", "Density when the agent is an editor tab."),
          "default", {{"default", QT_TRANSLATE_NOOP("UserPreferences", "Default")}, {"compact", QT_TRANSLATE_NOOP("UserPreferences", "Compact")}}, L));
    // 0 is a real setting that fills the pane, not a missing value. Stored text that is no number
    // also converts to 0 and so reads the same way.
    add(i("chat_max_width", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Chat max width"),
          QT_TRANSLATE_NOOP("UserPreferences", "Maximum transcript and composer width in pixels. 0 fills the open pane (responsive split views)."),
          0, L));
    // The option ids are those returned by optimizeForIds(), and the fallback agrees with
    // normalizeOptimizeFor(): both turn an unknown target into "balanced". A new option has to be
    // added there too, or it would be folded back. Reads and writes go through autoOptimizeFor()
    // and its setter.
    add(e("auto_optimize_for", "models", QT_TRANSLATE_NOOP("UserPreferences", "Auto"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto: Optimize For"),
          QT_TRANSLATE_NOOP("UserPreferences", "When Auto is selected, prefer cheaper, balanced, or more capable models."),
          "balanced", {{"cost", QT_TRANSLATE_NOOP("UserPreferences", "Cost")}, {"balanced", QT_TRANSLATE_NOOP("UserPreferences", "Balanced")}, {"intelligence", QT_TRANSLATE_NOOP("UserPreferences", "Intelligence")}}, A, "ai/autoOptimizeFor"));
    // The default queues a message typed during a run. The next row has the same three options for
    // a different moment and defaults to send_now, since there the user has clicked Send.
    add(e("queue_message_default_behavior", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "New Messages"),
          QT_TRANSLATE_NOOP("UserPreferences", "When the agent is already running: queue, interrupt, or send immediately."),
          "queue", {{"queue", QT_TRANSLATE_NOOP("UserPreferences", "Queue")}, {"interrupt", QT_TRANSLATE_NOOP("UserPreferences", "Interrupt")}, {"send_now", QT_TRANSLATE_NOOP("UserPreferences", "Send now")}}, A));
    add(e("queue_manual_send_behavior", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Manually Sent Messages from Queue"),
          QT_TRANSLATE_NOOP("UserPreferences", "What happens when you click Send on a queued composer."),
          "send_now", {{"queue", QT_TRANSLATE_NOOP("UserPreferences", "Queue")}, {"interrupt", QT_TRANSLATE_NOOP("UserPreferences", "Interrupt")}, {"send_now", QT_TRANSLATE_NOOP("UserPreferences", "Send now")}}, A));
    // Three states instead of a bool, so that "auto" stays distinct from an explicit always or
    // never.
    add(e("usage_summary_display", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Usage Summary"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show token/credit usage after a turn."),
          "auto", {{"auto", QT_TRANSLATE_NOOP("UserPreferences", "Auto")}, {"always", QT_TRANSLATE_NOOP("UserPreferences", "Always")}, {"never", QT_TRANSLATE_NOOP("UserPreferences", "Never")}}, A));
    add(b("agent_autocomplete", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Agent Autocomplete"),
          QT_TRANSLATE_NOOP("UserPreferences", "Suggest completions while you type in the agent composer."),
          true, A));
    // Off although agent_autocomplete above is on; the two kinds of suggestion are switched
    // separately.
    add(b("follow_up_suggestions", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Follow-Up Prompt Suggestions"),
          QT_TRANSLATE_NOOP("UserPreferences", "Suggest follow-up prompts after an agent turn."),
          false, A));
    // The default false is the asking state. An account value has to pass PreferenceSyncRules
    // before it takes effect here.
    add(b("auto_approve_mode_transitions", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto-Approve Mode Transitions"),
          QT_TRANSLATE_NOOP("UserPreferences", "Let SwitchMode change Plan/Debug/Agent without asking."),
          false, A));
    // From account JSON, [" send ", ""] arrives as ["send"], because fromJson trims array entries
    // and drops blank ones.
    add(l("voice_submit_keywords", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Voice Submit Keywords"),
          QT_TRANSLATE_NOOP("UserPreferences", "Words that submit the composer when spoken."),
          A));
    add(b("code_block_word_wrap", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Wrap code blocks"),
          QT_TRANSLATE_NOOP("UserPreferences", "Wrap long lines in code blocks of the transcript."),
          true, L));
    // The id says cmd_p while the text names Ctrl+P; the id is a storage name and has to stay as
    // it is to keep stored choices.
    add(b("cmd_p_file_picker", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "File picker in composer"),
          QT_TRANSLATE_NOOP("UserPreferences", "Ctrl+P in the composer opens the workspace file picker for attachments."),
          true, L));
    add(b("auto_save_non_agent", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto-save non-agent composers"),
          QT_TRANSLATE_NOOP("UserPreferences", "Persist draft composer text for Plan/Ask modes."),
          true, L));
    // An empty string stands for the parent's model and is kept as such by decodeStored. The id is
    // free text here and is not compared with the model catalogue.
    add(s("subagent_model", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Conversation"),
          QT_TRANSLATE_NOOP("UserPreferences", "Subagent model"),
          QT_TRANSLATE_NOOP("UserPreferences", "Model id for Task/subagent runs. Empty uses the parent conversation model."),
          "", L));
    // True is the guarded state, so an unset preference reads as protected. QVariant takes text
    // other than an empty string, "0" or "false" as true, which leaves odd stored text on the
    // guarded side as well.
    add(b("file_deletion_protection", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "File-Deletion Protection"),
          QT_TRANSLATE_NOOP("UserPreferences", "Require approval before the agent deletes files."),
          true, A));
    // Separate from file_deletion_protection: a delete outside the workspace falls under both
    // descriptions, so turning one off leaves the other in force.
    add(b("external_file_protection", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "External-File Protection"),
          QT_TRANSLATE_NOOP("UserPreferences", "Block writes and deletes outside the workspace unless allowed."),
          true, A));
    // The ids do not read like their titles: "deny" means always ask, and "default" follows the
    // permission mode and is not the default of the row. An unset or unlisted value reads as
    // "allow".
    add(e("auto_run_network_access", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto-Run Network Access"),
          QT_TRANSLATE_NOOP("UserPreferences", "Whether network tools auto-run, always ask, or follow the permission mode."),
          "allow", {{"allow", QT_TRANSLATE_NOOP("UserPreferences", "Allow")}, {"deny", QT_TRANSLATE_NOOP("UserPreferences", "Always ask")}, {"default", QT_TRANSLATE_NOOP("UserPreferences", "Follow the permission mode")}}, A));
    // The allowlists in this section are local, so an account cannot add entries on this machine.
    // This one widens what runs unasked, unlike command_allowlist, which limits what may run.
    add(l("smart_allowlist", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Smart Allowlist"),
          QT_TRANSLATE_NOOP("UserPreferences", "Command prefixes that auto-run without asking."),
          L));
    // Stored under shell/allowPrefixes and handled by shellAllowPrefixes() and its setter, so the
    // Shell settings and this row show one value. Empty means no restriction.
    add(l("command_allowlist", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Command Allowlist"),
          QT_TRANSLATE_NOOP("UserPreferences", "If non-empty, Shell commands must start with one of these prefixes."),
          L, "shell/allowPrefixes"));
    // Empty has the stricter meaning here: with mcp_tools_protection on, no namespace is exempt
    // from asking.
    add(l("mcp_allowlist", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "MCP Allowlist"),
          QT_TRANSLATE_NOOP("UserPreferences", "MCP namespaces that may auto-run. Empty + protection on means ask first."),
          L));
    // Empty places no limit on hosts, the reverse of mcp_allowlist, so clearing the list opens
    // access instead of closing it.
    add(l("fetch_domain_allowlist", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Fetch Domain Allowlist"),
          QT_TRANSLATE_NOOP("UserPreferences", "Hosts Web Fetch may contact. Empty allows any host. Entries like *.example.com also match its subdomains."),
          L));
    // Follows the same rule as command_allowlist: the first entry added turns an open setting into
    // a restricted one.
    add(l("read_allowlist", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Read Allowlist"),
          QT_TRANSLATE_NOOP("UserPreferences", "If non-empty, Read is limited to matching paths."),
          L));
    // The switch belongs to the account while mcp_allowlist stays local, so the same switch can
    // meet a different list of exemptions on each machine.
    add(b("mcp_tools_protection", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "MCP Tools Protection"),
          QT_TRANSLATE_NOOP("UserPreferences", "Require approval for MCP tools unless the namespace is allowlisted."),
          true, A));
    // Decides whether the tool is offered at all; the next row matters only while this one is on.
    // preference() does not combine them, so a caller has to check both.
    add(b("web_search_tool_enabled", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Web Search Tool"),
          QT_TRANSLATE_NOOP("UserPreferences", "Let the agent search the web."),
          true, A));
    add(b("auto_accept_web_search", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto-Accept Web Search"),
          QT_TRANSLATE_NOOP("UserPreferences", "Run Web Search without asking when the tool is enabled."),
          true, A));
    // Works beside fetch_domain_allowlist, which limits the hosts once the tool is on. Unlike web
    // search, it has no auto-accept row next to it.
    add(b("web_fetch_tool_enabled", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Web Fetch Tool"),
          QT_TRANSLATE_NOOP("UserPreferences", "Let the agent fetch web pages."),
          true, A));
    // Defaults to waiting, so a call to a server that is not ready is held back instead of being
    // sent.
    add(b("wait_for_mcp_auth", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Auto-run"),
          QT_TRANSLATE_NOOP("UserPreferences", "Wait for MCP Authentication"),
          QT_TRANSLATE_NOOP("UserPreferences", "Block MCP calls until the server reports ready/authenticated."),
          true, A));
    // Writing this row also recomputes ai/agentAutoApplyWrites and emits aiSettingsChanged().
    // migrateAgentApplyNowDefault addresses it by the literal key prefs/inline_diffs, which has to
    // match the key this row resolves to. The migration may store true here for a user whose older
    // setting asked for review, so the default false does not reach everyone.
    add(b("inline_diffs", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Review before apply"),
          QT_TRANSLATE_NOOP("UserPreferences", "Stage agent writes in memory for Accept before writing to disk. Off by default (Rivode-style): Write/Edit apply immediately; Keep/Revert review afterward."),
          false, L));
    // Concerns files changed by an agent; format_on_save covers files saved by the user and is
    // local, whereas this row follows the account.
    add(b("auto_format_on_agent_finish", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto Format on Agent Finish"),
          QT_TRANSLATE_NOOP("UserPreferences", "Run LSP format on files the agent changed when the turn ends."),
          false, A));
    add(b("themed_diff_background", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Themed inline diff background"),
          QT_TRANSLATE_NOOP("UserPreferences", "Tint inline diff backgrounds with the theme colours."),
          true, L));
    // On by default, which trades some highlighting in very large edits for a responsive editor.
    add(b("inline_diff_perf_protection", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Inline-diff performance protection"),
          QT_TRANSLATE_NOOP("UserPreferences", "Skip heavy diff highlighting for very large agent edits."),
          true, L));
    // Local and off, so the session Shell tool is used unless this machine opts back into the
    // older one.
    add(b("legacy_terminal_tool", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Legacy Terminal Tool"),
          QT_TRANSLATE_NOOP("UserPreferences", "Prefer the older one-shot terminal tool instead of the session Shell tool."),
          false, L));
    add(b("toolbar_on_selection", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Toolbar on Selection"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show the AI toolbar when you select text in the editor."),
          true, L));
    add(b("terminal_use_preview_box", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Terminal preview box"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show a confirmation preview before inserting AI text into the terminal."),
          true, L));
    // migrateAgentDrivenAllowAllDefault stores false for this preference when it is absent. From
    // then on a value exists, so changing the default in this row would not affect machines that
    // have already migrated.
    add(b("terminal_ai_checks", "agents", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Terminal AI checks"),
          QT_TRANSLATE_NOOP("UserPreferences", "Warn before running agent-generated terminal commands that look destructive."),
          false, L));
    // Triggered by a commit, while the next row is triggered by the end of an agent turn. Both
    // start off and can be on together.
    add(b("start_agent_review_on_commit", "git", QT_TRANSLATE_NOOP("UserPreferences", "Agent Review"),
          QT_TRANSLATE_NOOP("UserPreferences", "Start Agent Review on Commit"),
          QT_TRANSLATE_NOOP("UserPreferences", "Open an agent review of the staged diff after you commit."),
          false, A));
    add(b("auto_run_review_on_agent_finish", "git", QT_TRANSLATE_NOOP("UserPreferences", "Agent Review"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto-Run on Agent Finish"),
          QT_TRANSLATE_NOOP("UserPreferences", "Start a review of files the agent changed when the turn ends."),
          false, A));
    // Off while include_untracked_in_review is on: by default a review covers new files of the
    // repository itself but stays out of its submodules.
    add(b("include_submodules_in_review", "git", QT_TRANSLATE_NOOP("UserPreferences", "Agent Review"),
          QT_TRANSLATE_NOOP("UserPreferences", "Include Submodules in Agent Review"),
          QT_TRANSLATE_NOOP("UserPreferences", "Also review changes inside git submodules."),
          false, A));
    add(b("include_untracked_in_review", "git", QT_TRANSLATE_NOOP("UserPreferences", "Agent Review"),
          QT_TRANSLATE_NOOP("UserPreferences", "Include Untracked Files in Agent Review"),
          QT_TRANSLATE_NOOP("UserPreferences", "Also review files that git does not track yet."),
          true, A));
    // Affects the wording of the review prompt and not which files are included; the two rows
    // above decide that.
    add(e("review_approach", "git", QT_TRANSLATE_NOOP("UserPreferences", "Agent Review"),
          QT_TRANSLATE_NOOP("UserPreferences", "Default Approach"),
          QT_TRANSLATE_NOOP("UserPreferences", "How thorough the generated review prompt is."),
          "quick", {{"quick", QT_TRANSLATE_NOOP("UserPreferences", "Quick")}, {"thorough", QT_TRANSLATE_NOOP("UserPreferences", "Thorough")}}, A));
    // Has the same options as pr_attribution but a separate value, so commits can carry a trailer
    // while pull requests do not.
    add(e("commit_attribution", "git", QT_TRANSLATE_NOOP("UserPreferences", "Attribution"),
          QT_TRANSLATE_NOOP("UserPreferences", "Commit Attribution"),
          QT_TRANSLATE_NOOP("UserPreferences", "Trailer written on commits created from Vorlex."),
          "coauthor", {{"none", QT_TRANSLATE_NOOP("UserPreferences", "None")}, {"vorlex", QT_TRANSLATE_NOOP("UserPreferences", "Vorlex")}, {"coauthor", QT_TRANSLATE_NOOP("UserPreferences", "Co-author")}}, A));
    add(e("pr_attribution", "git", QT_TRANSLATE_NOOP("UserPreferences", "Attribution"),
          QT_TRANSLATE_NOOP("UserPreferences", "PR Attribution"),
          QT_TRANSLATE_NOOP("UserPreferences", "Attribution appended when opening a pull-request URL."),
          "coauthor", {{"none", QT_TRANSLATE_NOOP("UserPreferences", "None")}, {"vorlex", QT_TRANSLATE_NOOP("UserPreferences", "Vorlex")}, {"coauthor", QT_TRANSLATE_NOOP("UserPreferences", "Co-author")}}, A));
    // The one free-text row with a default that is not empty. Clearing it stores an empty string,
    // which is kept, so branches then get no prefix; the default returns only if the stored value
    // is removed.
    add(s("branch_prefix", "git", QT_TRANSLATE_NOOP("UserPreferences", "Attribution"),
          QT_TRANSLATE_NOOP("UserPreferences", "Branch Prefix"),
          QT_TRANSLATE_NOOP("UserPreferences", "Prefix applied when creating branches from Source Control."),
          "vorlex/", A));
    // An unlisted value falls back to the browser, the choice that does not depend on the in-app
    // editor handling the page.
    add(e("pr_link_destination", "git", QT_TRANSLATE_NOOP("UserPreferences", "Attribution"),
          QT_TRANSLATE_NOOP("UserPreferences", "PR Link Destination"),
          QT_TRANSLATE_NOOP("UserPreferences", "Open GitHub/GitLab PR links in the browser or try the in-app editor."),
          "browser", {{"browser", QT_TRANSLATE_NOOP("UserPreferences", "Browser")}, {"editor", QT_TRANSLATE_NOOP("UserPreferences", "Editor")}}, A));
    // "default" is a third state next to on and off. It reaches the caller as that word, so the
    // caller has to decide what it amounts to.
    add(e("git_graph_indexing", "git", QT_TRANSLATE_NOOP("UserPreferences", "Indexing"),
          QT_TRANSLATE_NOOP("UserPreferences", "Index git history"),
          QT_TRANSLATE_NOOP("UserPreferences", "Include recent commit messages in codebase retrieval."),
          "default", {{"enabled", QT_TRANSLATE_NOOP("UserPreferences", "On")}, {"disabled", QT_TRANSLATE_NOOP("UserPreferences", "Off")}, {"default", QT_TRANSLATE_NOOP("UserPreferences", "Default")}}, A));
    // The rows of this tab are local, so completions can be set up differently on each machine of
    // one account.
    add(b("tab_enabled", "tab", QT_TRANSLATE_NOOP("UserPreferences", "Rivode Tab"),
          QT_TRANSLATE_NOOP("UserPreferences", "Editor Tab completions"),
          QT_TRANSLATE_NOOP("UserPreferences", "Offer inline AI completions while you type in the editor."),
          true, L));
    add(b("tab_suggestions_while_commenting", "tab", QT_TRANSLATE_NOOP("UserPreferences", "Rivode Tab"),
          QT_TRANSLATE_NOOP("UserPreferences", "Suggestions While Commenting"),
          QT_TRANSLATE_NOOP("UserPreferences", "Offer completions inside comments."),
          true, L));
    // Off by default, unlike the row for comments above, so a completion that would only change
    // spacing is not offered.
    add(b("tab_whitespace_only", "tab", QT_TRANSLATE_NOOP("UserPreferences", "Rivode Tab"),
          QT_TRANSLATE_NOOP("UserPreferences", "Whitespace-Only Suggestions"),
          QT_TRANSLATE_NOOP("UserPreferences", "Offer completions that only change white space."),
          false, L));
    add(b("tab_partial_accepts", "tab", QT_TRANSLATE_NOOP("UserPreferences", "Rivode Tab"),
          QT_TRANSLATE_NOOP("UserPreferences", "Partial Accepts"),
          QT_TRANSLATE_NOOP("UserPreferences", "Ctrl+Right accepts the next word of a completion."),
          true, L));
    // Entries are extensions such as "py", not ".py". A list set through setPreference is stored
    // as given, without trimming.
    add(l("tab_disabled_languages", "tab", QT_TRANSLATE_NOOP("UserPreferences", "Rivode Tab"),
          QT_TRANSLATE_NOOP("UserPreferences", "Disabled languages"),
          QT_TRANSLATE_NOOP("UserPreferences", "File extensions (without dot) that should not request completions."),
          L));
    // Complements tab_disabled_languages: that row goes by extension and this one by glob, and an
    // entry in either is meant to stop completions.
    add(l("tab_ignored_files", "tab", QT_TRANSLATE_NOOP("UserPreferences", "Rivode Tab"),
          QT_TRANSLATE_NOOP("UserPreferences", "Ignored Files"),
          QT_TRANSLATE_NOOP("UserPreferences", "Glob patterns that skip Tab completions."),
          L));
    add(b("tab_auto_import_python", "tab", QT_TRANSLATE_NOOP("UserPreferences", "Rivode Tab"),
          QT_TRANSLATE_NOOP("UserPreferences", "Auto Import for Python"),
          QT_TRANSLATE_NOOP("UserPreferences", "Prefer LSP additionalTextEdits (imports) when accepting Python completions."),
          true, L));
    // Empty means that every model is offered, as in isModelEnabled() and enabledModels().
    // toggleEnabledIds() returns an empty list once the whole catalogue is on, so models added to
    // the plan later are included too.
    add(l("enabled_models", "models", QT_TRANSLATE_NOOP("UserPreferences", "Models"),
          QT_TRANSLATE_NOOP("UserPreferences", "Enabled models list"),
          QT_TRANSLATE_NOOP("UserPreferences", "If non-empty, only these model ids from your plan are offered."),
          A));
    // The default false stops at the credits included in the plan. The cap in the next row is
    // stored separately and is kept while this is off.
    add(b("on_demand_usage", "models", QT_TRANSLATE_NOOP("UserPreferences", "Usage"),
          QT_TRANSLATE_NOOP("UserPreferences", "On-Demand Usage"),
          QT_TRANSLATE_NOOP("UserPreferences", "Allow requests after included plan credits are exhausted, using prepaid wallet credits. Optional Monthly Limit (cents) can cap total usage."),
          false, A));
    // Counted in hundredths of a credit: with 2500 stored, requests stop once 25 credits are used,
    // since 25 × 100 = 2500. The amount has to be a whole number to be accepted from JSON.
    add(i("monthly_spend_limit_cents", "models", QT_TRANSLATE_NOOP("UserPreferences", "Usage"),
          QT_TRANSLATE_NOOP("UserPreferences", "Monthly Limit (cents)"),
          QT_TRANSLATE_NOOP("UserPreferences", "Personal cap (credit×100). 0 means no extra cap. If set above 0, requests stop when used credits × 100 reach this value."),
          0, A));
    // Covers semantic search; the text index in the next row has a switch of its own, so either
    // can run alone.
    add(b("indexing_enabled", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Codebase"),
          QT_TRANSLATE_NOOP("UserPreferences", "Codebase Indexing"),
          QT_TRANSLATE_NOOP("UserPreferences", "Index this workspace for semantic search."),
          true, L));
    add(b("grep_index_enabled", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Codebase"),
          QT_TRANSLATE_NOOP("UserPreferences", "Index Repositories for Instant Grep"),
          QT_TRANSLATE_NOOP("UserPreferences", "Keep an index of the workspace for fast text search."),
          true, L));
    // The one account row in this section, so the patterns follow the user while the index
    // switches around it remain with the machine.
    add(l("team_repo_block_patterns", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Codebase"),
          QT_TRANSLATE_NOOP("UserPreferences", "Team-Level Repository Control"),
          QT_TRANSLATE_NOOP("UserPreferences", "Repository name/path globs that should not be indexed."),
          A));
    // Overlaps with git_graph_indexing, which also concerns commits in retrieval. That row is an
    // account choice with three states, this one a local bool, and the table does not say which
    // prevails.
    add(b("include_commits_with_files", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Codebase"),
          QT_TRANSLATE_NOOP("UserPreferences", "Include commits with files"),
          QT_TRANSLATE_NOOP("UserPreferences", "Include commit history in codebase retrieval."),
          true, L));
    // Off by default, so ignore files in parent folders have no say unless the user asks for them.
    add(b("hierarchical_ignore", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Ignore"),
          QT_TRANSLATE_NOOP("UserPreferences", "Hierarchical ignore"),
          QT_TRANSLATE_NOOP("UserPreferences", "Walk parent folders for extra .vorlexignore / .zazodurazizi files."),
          false, L));
    add(b("ignore_symlinks_in_ignore_search", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Ignore"),
          QT_TRANSLATE_NOOP("UserPreferences", "Ignore Symlinks in Ignore Search"),
          QT_TRANSLATE_NOOP("UserPreferences", "Skip symlink ignore files when discovering ignore rules."),
          true, L));
    // Applies across workspaces on one machine, which is why its patterns are kept apart from the
    // ignore files of a repository.
    add(l("global_ignore_list", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Ignore"),
          QT_TRANSLATE_NOOP("UserPreferences", "Global ignore list"),
          QT_TRANSLATE_NOOP("UserPreferences", "Extra gitignore-style patterns applied on this machine."),
          L));
    // Besides team_repo_block_patterns, the one row of this tab that follows the account: web
    // addresses mean the same on each machine, unlike local paths and limits.
    add(l("docs_urls", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Docs"),
          QT_TRANSLATE_NOOP("UserPreferences", "Docs"),
          QT_TRANSLATE_NOOP("UserPreferences", "Documentation URLs injected into agent context."),
          A));
    // The next row says "also", so it extends this one to agent worktrees; both values are stored
    // independently.
    add(b("enable_lsps", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "LSP"),
          QT_TRANSLATE_NOOP("UserPreferences", "Enable LSPs"),
          QT_TRANSLATE_NOOP("UserPreferences", "Start language servers for the open workspace."),
          true, L));
    add(b("enable_lsps_worktrees", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "LSP"),
          QT_TRANSLATE_NOOP("UserPreferences", "Enable LSPs for Worktrees"),
          QT_TRANSLATE_NOOP("UserPreferences", "Also start language servers for agent worktrees."),
          true, L));
    add(b("format_on_save", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "LSP"),
          QT_TRANSLATE_NOOP("UserPreferences", "Format on Save"),
          QT_TRANSLATE_NOOP("UserPreferences", "Format a file with its language server when you save it."),
          false, L));
    // Unlike in the cleanup and size rows below, the text gives 0 no special meaning. A stored 0
    // is still returned as 0 and not replaced by the default 8.
    add(i("max_local_lsp_workspaces", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "LSP"),
          QT_TRANSLATE_NOOP("UserPreferences", "Maximum Local LSP Workspaces"),
          QT_TRANSLATE_NOOP("UserPreferences", "Cap concurrent local language-server workspaces in this process."),
          8, L));
    // A separate budget from the local one: with both defaults, up to 8 local and 4 remote
    // workspaces may exist at the same time.
    add(i("max_remote_lsp_workspaces", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "LSP"),
          QT_TRANSLATE_NOOP("UserPreferences", "Maximum Remote LSP Workspaces"),
          QT_TRANSLATE_NOOP("UserPreferences", "Cap concurrent remote language-server sessions."),
          4, L));
    add(i("worktree_max_count", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Worktrees"),
          QT_TRANSLATE_NOOP("UserPreferences", "Worktree max count"),
          QT_TRANSLATE_NOOP("UserPreferences", "Maximum git worktrees Vorlex will create for this repo."),
          4, L));
    // 0 turns the cleanup off. Stored text that is not a number converts to 0 and therefore has
    // the same effect as choosing it.
    add(i("worktree_cleanup_interval_hours", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Worktrees"),
          QT_TRANSLATE_NOOP("UserPreferences", "Worktree cleanup interval"),
          QT_TRANSLATE_NOOP("UserPreferences", "Hours between automatic git worktree prune. 0 disables."),
          24, L));
    // Here 0 lifts the limit. With the default 20, a repository of 25 GB gets no worktree, while
    // one of 15 GB does.
    add(i("worktrees_global_max_size_gb", "indexing", QT_TRANSLATE_NOOP("UserPreferences", "Worktrees"),
          QT_TRANSLATE_NOOP("UserPreferences", "Worktrees max size"),
          QT_TRANSLATE_NOOP("UserPreferences", "Skip creating a worktree if the repo is larger than this many GB. 0 is unlimited."),
          20, L));
    // A negative switch: the default false leaves HTTP/2 available, and true is the compatibility
    // state.
    add(b("http_disable_http2", "network", QT_TRANSLATE_NOOP("UserPreferences", "HTTP"),
          QT_TRANSLATE_NOOP("UserPreferences", "HTTP Compatibility Mode"),
          QT_TRANSLATE_NOOP("UserPreferences", "Disable HTTP/2 on requests to vorlex-server."),
          false, L));
    add(b("http_disable_http1_sse", "network", QT_TRANSLATE_NOOP("UserPreferences", "HTTP"),
          QT_TRANSLATE_NOOP("UserPreferences", "Disable HTTP/1.1 SSE"),
          QT_TRANSLATE_NOOP("UserPreferences",
                            "No longer applied: agent streams keep to HTTP/1.1, where what they hold in memory "
                            "stays bounded."),
          false, L));
    add(b("debug_timeout_prevention", "network", QT_TRANSLATE_NOOP("UserPreferences", "HTTP"),
          QT_TRANSLATE_NOOP("UserPreferences", "Debug timeout prevention"),
          QT_TRANSLATE_NOOP("UserPreferences", "Use longer network timeouts while debugging slow models."),
          false, L));
    // Empty means no check of the host. The row is local, so account data cannot change which
    // hosts this machine insists on.
    add(l("required_domains", "network", QT_TRANSLATE_NOOP("UserPreferences", "HTTP"),
          QT_TRANSLATE_NOOP("UserPreferences", "Required Domains"),
          QT_TRANSLATE_NOOP("UserPreferences", "If non-empty, vorlex-server must be one of these hosts."),
          L));
    // Separate from default_model and without a getter of its own, so it uses the generic store
    // path. The cloud rows are the account rows of this tab; the HTTP rows above are local.
    add(s("cloud_default_model", "network", QT_TRANSLATE_NOOP("UserPreferences", "Cloud Agents"),
          QT_TRANSLATE_NOOP("UserPreferences", "Default cloud model"),
          QT_TRANSLATE_NOOP("UserPreferences", "Model to prefer when Default Environment is cloud."),
          "", A));
    // A hint in free text: nothing in the definition checks that the repository, or the branch in
    // the next row, exists.
    add(s("cloud_default_repo", "network", QT_TRANSLATE_NOOP("UserPreferences", "Cloud Agents"),
          QT_TRANSLATE_NOOP("UserPreferences", "Default cloud repo"),
          QT_TRANSLATE_NOOP("UserPreferences", "Repository hint used when starting a remote/cloud-style agent."),
          "", A));
    add(s("cloud_base_branch", "network", QT_TRANSLATE_NOOP("UserPreferences", "Cloud Agents"),
          QT_TRANSLATE_NOOP("UserPreferences", "Default cloud branch"),
          QT_TRANSLATE_NOOP("UserPreferences", "Base branch hint for remote/cloud-style agents."),
          "", A));
    // An unlisted value falls back to default_allowlist, so it neither opens the network fully nor
    // narrows it to the user's own list.
    add(e("cloud_network_mode", "network", QT_TRANSLATE_NOOP("UserPreferences", "Cloud Agents"),
          QT_TRANSLATE_NOOP("UserPreferences", "Network access mode"),
          QT_TRANSLATE_NOOP("UserPreferences", "Network policy for remote/cloud-style agents."),
          "default_allowlist", {{"allow_all", QT_TRANSLATE_NOOP("UserPreferences", "Allow all")}, {"default_allowlist", QT_TRANSLATE_NOOP("UserPreferences", "Default allowlist")}, {"allowlist_only", QT_TRANSLATE_NOOP("UserPreferences", "Allowlist only")}}, A));
    // Local, like the rest of this tab, so switching on diagnostics on one machine does not start
    // writing traces on another.
    add(b("local_trace_mode", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Diagnostics"),
          QT_TRANSLATE_NOOP("UserPreferences", "Local Trace Mode"),
          QT_TRANSLATE_NOOP("UserPreferences", "Write agent request/response traces under the app data traces folder."),
          false, L));
    // On by default, and a choice made here holds for this machine only, because the account
    // neither sets nor clears it.
    add(b("crash_reporting_enabled", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Diagnostics"),
          QT_TRANSLATE_NOOP("UserPreferences", "Crash and hang reporting"),
          QT_TRANSLATE_NOOP("UserPreferences", "Send anonymized crash and UI hang reports to vorlex-server so issues can be fixed."),
          true, L));
    // 15000 ms is 15 seconds. The value is kept while crash_reporting_enabled is off; a caller has
    // to read both rows.
    add(i("crash_hang_threshold_ms", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Diagnostics"),
          QT_TRANSLATE_NOOP("UserPreferences", "UI hang threshold (ms)"),
          QT_TRANSLATE_NOOP("UserPreferences", "Report a hang if the UI thread does not respond for this many milliseconds."),
          15000, L));
    add(b("rpc_file_logger_enabled", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Diagnostics"),
          QT_TRANSLATE_NOOP("UserPreferences", "Continuous RPC File Recording"),
          QT_TRANSLATE_NOOP("UserPreferences", "Log vorlex-server HTTP calls to a local folder."),
          false, L));
    // Empty selects the app data directory and is kept as an empty string, so code that opens the
    // log has to resolve it first.
    add(s("rpc_file_logger_folder", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Diagnostics"),
          QT_TRANSLATE_NOOP("UserPreferences", "RPC Log Folder"),
          QT_TRANSLATE_NOOP("UserPreferences", "Folder for RPC logs. Empty uses the app data rpc-logs directory."),
          "", L));
    // On by default; since the row is local, an account cannot turn the redaction off on this
    // machine.
    add(b("leak_detection", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Diagnostics"),
          QT_TRANSLATE_NOOP("UserPreferences", "Leak Detection"),
          QT_TRANSLATE_NOOP("UserPreferences", "Redact likely secrets in tool output and log a warning."),
          true, L));
    // Stronger than the next row: this one asks for view zones in all cases, the next for the case
    // where the preview box would be clipped.
    add(b("force_view_zones", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Editor"),
          QT_TRANSLATE_NOOP("UserPreferences", "Force View Zones"),
          QT_TRANSLATE_NOOP("UserPreferences", "Always show inline diffs as view zones in the editor."),
          false, L));
    add(b("show_view_zone_when_clipped", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Editor"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show View Zone When Preview Box Is Clipped"),
          QT_TRANSLATE_NOOP("UserPreferences", "Show the view zone when the preview box would be clipped."),
          true, L));
    add(b("cmd_k_escape_focuses_editor", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Editor"),
          QT_TRANSLATE_NOOP("UserPreferences", "Escape focuses the editor when you have a diff"),
          QT_TRANSLATE_NOOP("UserPreferences", "Escape returns focus to the editor while an inline diff is shown."),
          true, L));
    // The three choices are variants of the hashed backend, and an unlisted name reads as
    // "hashed".
    add(e("embedding_model", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Indexing"),
          QT_TRANSLATE_NOOP("UserPreferences", "Embedding Model"),
          QT_TRANSLATE_NOOP("UserPreferences", "Local embedding backend for semantic search."),
          "hashed", {{"hashed", QT_TRANSLATE_NOOP("UserPreferences", "Hashed")}, {"hashed_wide", QT_TRANSLATE_NOOP("UserPreferences", "Hashed, wide")}, {"hashed_compact", QT_TRANSLATE_NOOP("UserPreferences", "Hashed, compact")}}, L));
    // The second of the two rows from which AppSettings derives ai/agentAutoApplyWrites, so a
    // change here recomputes that flag too. migrateAgentApplyNowDefault fills this one with false
    // when absent, while a review choice from the older setting goes to inline_diffs.
    add(b("enable_shadow_workspace", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Applying Changes"),
          QT_TRANSLATE_NOOP("UserPreferences", "Enable shadow workspace"),
          QT_TRANSLATE_NOOP("UserPreferences", "Force agent writes through pending Accept/Reject instead of applying immediately (overrides Rivode-style apply-now)."),
          false, L));
    add(b("jump_on_diff_accept", "beta", QT_TRANSLATE_NOOP("UserPreferences", "Editor"),
          QT_TRANSLATE_NOOP("UserPreferences", "Jump on diff accept"),
          QT_TRANSLATE_NOOP("UserPreferences", "Move to the next change after you accept a diff."),
          true, L));
    return rows;
}

} // namespace

// The static local is built on the first call, under the thread-safe initialisation C++
// guarantees, and lives until the process ends. Callers may therefore keep the reference or
// pointers to its rows, and the const result keeps them from altering the shared table.
const QList<PreferenceDef> &UserPreferences::catalog()
{
    static const QList<PreferenceDef> kCatalog = buildCatalog();
    return kCatalog;
}
