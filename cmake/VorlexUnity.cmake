# Source files of the program's libraries that compile alone rather than in a
# unit with others: each defines a file-local name that a file after it in
# its unit also names, so that joined with it that file would see, or clash
# with, a name that is not its own. tst_unitybatches names any new one.
set(VORLEX_UNITY_ALONE
    core/account/apiclient_billing.cpp
    core/browser/browsercomputeruse.cpp
    core/browser/browserdownloadfetch.cpp
    core/browser/browserelementtools.cpp
    core/context/rulesprovider.cpp
    core/git/gitargs.cpp
    core/index/codebaseindex.cpp
    core/localapiclient/localapiclient.cpp
    core/lsp/lspresultparsers.cpp
    core/mcp/mcpmanager_queries.cpp
    core/search/filetextscan.cpp
    core/settings/appsettings.cpp
    core/settings/appsettings_ai.cpp
    core/settings/preferencecatalog.cpp
    core/ssh/sshcommand.cpp
    core/ssh/sshcredentialstore.cpp
    core/ssh/sshhostinstall.cpp
    core/ssh/sshhostplatform.cpp
    core/ssh/sshsessionservice.cpp
    core/ssh/sshtunnel.cpp
    core/ssh/sshtunnelservice.cpp
    core/tasks/taskmanager.cpp
    core/tools/computeruse/computeruseinput.cpp
    core/tools/lsp/lsptoolhelpers.cpp
    core/tools/rivode/rivodeedittools.cpp
    core/tools/rivode/rivodesemanticsearchtool.cpp
    core/tools/rivode/rivodeshelltool.cpp
    core/tools/rivode/rivodetools.cpp
    core/tools/rivode/rivodewebtools.cpp
    core/tools/tooldefinition.cpp
    core/tools/toolregistry.cpp
    core/tools/toolresulttext.cpp
    core/workspace/fileoperationsservice.cpp
    core/workspace/workspaceservice.cpp
    core/workspace/workspaceservice_resolve.cpp
    ui/account/usagepopover.cpp
    ui/browser/canvaspanel.cpp
    ui/chat/chatpage_mentions.cpp
    ui/chat/chatpage_permission.cpp
    ui/explorer/fileexplorerwidget.cpp
    ui/git/sourcecontrolactions.cpp
    ui/terminal/terminalpreviewpopup.cpp
)
