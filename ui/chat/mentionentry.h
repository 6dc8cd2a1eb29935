#pragma once

#include <QMetaType>
#include <QString>

// One @-mention candidate of the composer, shared by the chat page and the
// mention popup.
struct MentionEntry {
    // What the entry stands for; Header rows cannot be chosen.
    enum Kind {
        Header = 0,
        File = 1,
        Folder = 2,
        Terminal = 3,
        Conversation = 4,
        WorkingStateDiff = 5,
        BranchDiff = 6,
        Browser = 7,
    };

    int kind = Header;
    QString label;
    // Shown dimmer after the label, and as the tooltip.
    QString detail;
    // A workspace-relative path, a terminal session id or a conversation id.
    QString target;
    // Written after "@" when applied; the label when empty.
    QString insertText;
};
Q_DECLARE_METATYPE(MentionEntry)
