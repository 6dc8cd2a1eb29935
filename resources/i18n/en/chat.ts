<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ChatPage</name>
    <message numerus="yes">
        <source>%n file(s)</source>
        <translation>
            <numerusform>%n file</numerusform>
            <numerusform>%n files</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Explored %n file(s)</source>
        <translation>
            <numerusform>Explored %n file</numerusform>
            <numerusform>Explored %n files</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Searched %n file(s)</source>
        <translation>
            <numerusform>Searched %n file</numerusform>
            <numerusform>Searched %n files</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n search(es)</source>
        <translation>
            <numerusform>%n search</numerusform>
            <numerusform>%n searches</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n edit(s)</source>
        <translation>
            <numerusform>%n edit</numerusform>
            <numerusform>%n edits</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Ran %n command(s)</source>
        <translation>
            <numerusform>Ran %n command</numerusform>
            <numerusform>Ran %n commands</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>• restored checkpoint (%n file(s))</source>
        <translation>
            <numerusform>• restored checkpoint (%n file)</numerusform>
            <numerusform>• restored checkpoint (%n files)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>• reverted all agent changes (%n file(s))</source>
        <translation>
            <numerusform>• reverted all agent changes (%n file)</numerusform>
            <numerusform>• reverted all agent changes (%n files)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Restore files to their state before this message?

This undoes this turn and all later agent file changes (%n turn(s) in the chain). Conversation history will be kept.</source>
        <translation>
            <numerusform>Restore files to their state before this message?

This undoes this turn and all later agent file changes (%n turn in the chain). Conversation history will be kept.</numerusform>
            <numerusform>Restore files to their state before this message?

This undoes this turn and all later agent file changes (%n turns in the chain). Conversation history will be kept.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>• restored checkpoint chain (%n file(s), %1)</source>
        <translation>
            <numerusform>• restored checkpoint chain (%n file, %1)</numerusform>
            <numerusform>• restored checkpoint chain (%n files, %1)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n turn(s)</source>
        <translation>
            <numerusform>%n turn</numerusform>
            <numerusform>%n turns</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1… (%n more characters)</source>
        <translation>
            <numerusform>%1… (%n more character)</numerusform>
            <numerusform>%1… (%n more characters)</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ChatSlimDiffView</name>
    <message numerus="yes">
        <source>%n unchanged line(s)</source>
        <translation>
            <numerusform>%n unchanged line</numerusform>
            <numerusform>%n unchanged lines</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ChatTranscriptView</name>
    <message numerus="yes">
        <source>Thought for %n second(s)</source>
        <translation>
            <numerusform>Thought for %n second</numerusform>
            <numerusform>Thought for %n seconds</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Changed %n file(s)</source>
        <translation>
            <numerusform>Changed %n file</numerusform>
            <numerusform>Changed %n files</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n file(s)</source>
        <translation>
            <numerusform>%n file</numerusform>
            <numerusform>%n files</numerusform>
        </translation>
    </message>
</context>
</TS>
