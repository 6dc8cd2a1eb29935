// The descriptions of the tool catalogue: text written to the model. Tags such
// as <user_info> name blocks of the model's prompt and stand as they are.

#include "core/tools/rivode/rivodetooltables.h"

const RivodeToolDescriptionEntry kRivodeToolDescriptions[] = {
{"SHELL", R"txt(Runs a command in a shell session and waits up to block_until_ms milliseconds for its output. A command still running after that moves to the background, and its output keeps going to its output file.

Watching output: set notify_on_output to be notified at the end of your turn whenever the command's standard output or standard error matches the regular expression in pattern. Output that is redirected only to a file does not count. Give a reason of 5 words or fewer, and optionally debounce_ms.

Use this tool for terminal work such as git, npm and docker. Do NOT use it to read, write, edit, search or find files: use the specialised tools for that (Read, Write, StrReplace, Grep, Glob). Creating, renaming, moving, copying and removing directories does happen in the shell (mkdir; mv or Rename-Item; cp or Copy-Item; rmdir or Remove-Item), because Delete removes files only.

Guidelines:
- The shell is stateful: the working directory and environment variables persist across calls in this conversation.
- Prefer working_directory to cd.
- Wrap paths that contain spaces in double quotes.
- NEVER use `set -x`.
- Never background a command with &. To run a command in the background, use block_until_ms: 0.
- Send independent commands as parallel Shell calls; chain dependent commands with &&.
- Write scripts with the Write tool in UTF-8 instead of echo or heredoc.
- Do not put emoji or other non-ASCII text in the command string.
- On Windows, when output fails to encode (UnicodeEncodeError, charmap, cp1252), fix the output encoding or write the results to a UTF-8 file and read that file. Never strip the user's language from the text to get around it.
- Use the syntax of the shell named in the Shell: field of <user_info> (powershell, bash or zsh). This holds alike for local Windows, local Linux and remote SSH workspaces.

Parameters:
- command: the command to run.
- working_directory: absolute path of the directory to run in. Defaults to the current directory of the stateful shell, which is the workspace root on the first call.
- block_until_ms: how long to wait before the command moves to the background. Defaults to 30000. 0 runs it in the background at once.
- description: a clear 5-10 word summary of what the command does.
)txt"},
{"READ", "Reads a file from the local filesystem. This tool can also read image files when called with the appropriate path. Formats supported: jpeg/jpg, png, gif, webp.\n"},
{"WRITE", R"txt(Writes a file to the local filesystem. An existing file at the path is overwritten.

- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly required.
- Do not create documentation files (*.md) or README files unless the user explicitly asks for them.
)txt"},
{"STR_REPLACE", R"txt(Performs exact string replacements in files.

- Keep the exact indentation (tabs or spaces) of the text you replace and of the text you write.
- Only use emojis if the user explicitly asks for them.
- The edit FAILS when old_string is not unique in the file. Give more surrounding context to make it unique, or use replace_all to change every occurrence.
- replace_all (boolean, default false) replaces every occurrence of old_string, for example to rename a variable across the file.
- Read the file before editing it, so that old_string matches its current text exactly, whitespace included.
- When you copy text from Read output, leave out the line-number prefix: everything after it is the file's text.
- Create new files with the Write tool, not with this one.
)txt"},
{"DELETE", "Deletes a file at the specified path. The operation will fail gracefully if:\n    - The file doesn't exist\n    - The operation is rejected for security reasons\n    - The file cannot be deleted\n"},
{"GREP", R"txt(A powerful search tool built on ripgrep.

- Prefer Grep when you know the exact symbols or strings to search for. ALWAYS use Grep instead of running grep or rg as a terminal command.
- Supports full regular-expression syntax, for example "log.*Error" or "function\s+\w+".
- Filter files with glob (for example "*.js") or with type (for example "py").
- Output modes: "content" shows the matching lines (the default), "files_with_matches" shows only file paths, "count" shows match counts.
- The pattern syntax is ripgrep's, not grep's: escape literal braces, so interface{} in Go code is found with interface\{\}.
- Patterns match within single lines. Use multiline: true for patterns that span lines.
- Results are capped at several thousand output lines. When they are cut, counts are reported as "at least" counts, but what is shown is accurate.
- Use head_limit and offset to page through large results instead of widening the pattern.
- Use -A, -B or -C for context lines around matches in content mode, and -i for a case-insensitive search.
- Content output follows ripgrep's format: '-' marks context lines, ':' marks match lines, and lines are grouped under each file.
)txt"},
{"GLOB", R"txt(A tool to find files matching a glob pattern.

- Works fast on codebases of any size.
- Returns the matching file paths sorted by modification time.
- Use it when you need to find files by name patterns.
- It is always better to run several speculative searches at once: batch them in one response.
)txt"},
{"LS", R"txt(Lists files and directories in a given path.

- target_directory must be an absolute path.
- Give an optional array of glob patterns to ignore in ignore_globs.
- The result does not show dot-files and dot-directories.
)txt"},
{"TASK", R"txt(Launch a sub-agent that works on a task autonomously. The subagent_type parameter selects the kind of agent and the tools it has.

When to use it:
- For broad exploration of the codebase, use subagent_type="explore" rather than searching directly yourself.
- Answer narrow or specific questions directly with the other tools.

Examples:
<example>
user: "Where is the function parseConfig defined?"
assistant: searches directly with Grep for "function parseConfig", since the question is narrow.
</example>
<example>
user: "Look up the open issues in our tracker"
assistant: calls the matching MCP tool directly, since one call answers it.
</example>
<example>
user: "How does authentication flow through this app, end to end?"
assistant: launches a Task with subagent_type="explore", since the answer spans many files.
</example>

Launch several agents concurrently whenever areas can be explored in parallel: use several tool uses in one message.

Writing the prompt:
- State the goal, what is already known, and where to look first.
- Say exactly what the agent must hand back: file paths, line numbers, a summary, a patch, a yes or no.
- Say whether the agent may change files or must only research.
- For explore agents, name the thoroughness you need: quick for a targeted look-up, medium for a moderate search, very thorough for a comprehensive analysis across many places and naming conventions.

When NOT to use it:
- For simple tasks.
- To read a file whose path you know: use Read or Glob.
- To search within 2-3 files: use Read.
- To find a class definition: use Glob.

Usage notes:
1. Give a short (3-5 word) description of what the agent will do.
2. The agent returns a single final message to you, which the user does not see. Say in the prompt exactly what it must report back.
3. resume with the id of an earlier agent sends it a follow-up. This fails while that agent is still running, unless interrupt is true. resume "self" forks the current parent agent into a new child.
4. Without resume, each call starts fresh: the sub-agent sees neither the user's message nor your earlier steps, so the prompt must carry all the context it needs.
5. When you mention agents to the user, link them as markdown links with their name and id, never with a generic label such as "agent". Link cloud sub-agents with their review link and their live link.
6. The sub-agent's output can generally be trusted.
7. When a sub-agent's description says it should be used proactively, use it without being asked.
8. When the user asks for work "in parallel", send one message with several Task calls.
9. Do not simply delegate the user's whole query to one sub-agent.

The available sub-agent types and model slugs are listed in <available_subagent_types> and <available_subagent_models> of the first user-info message.

Choosing the type:
- explore: fast, read-only search of the codebase.
- shell: command execution, such as git operations and builds.
- generalPurpose: research of complex questions and multi-step tasks.
- debug, browser-use, computerUse: the work their names say.
- best-of-n-runner: several isolated attempts at the same task in separate git worktrees, to compare the results.
Use run_in_background for long work that you do not need to wait for, and environment "worktree" when the agent's changes must not touch the parent's working tree.

An agent run in the background is announced to you automatically when it completes after your turn has ended. Do not Await, poll or check on it, and do not mention this to the user.
)txt"},
{"TODO_WRITE", R"txt(Use this tool to create and manage a structured task list for your current coding session. It helps you track progress, organise complex tasks and show the user how the work advances.

Apart from the first creation of the list, do not tell the user that you are updating to-dos; just do it.

## When to use this tool
1. Complex multi-step tasks: the task needs 3 or more distinct steps or actions.
2. Non-trivial and complex tasks that need careful planning.
3. The user explicitly asks for a to-do list.
4. The user gives several tasks at once (numbered or comma-separated).
5. After receiving new instructions: capture the requirements as to-dos (use merge=false to add new ones).
6. After completing a task: mark it complete with merge=true and add any follow-up tasks.
7. When you start a task: mark it in_progress. Ideally only one task is in_progress at a time.

## When NOT to use this tool
1. A single, straightforward task.
2. A trivial task where tracking gives no benefit.
3. A task of fewer than 3 trivial steps.
4. A purely conversational or informational request.
5. Do not add a to-do for testing the change unless you are asked to.

## Examples of when to use the to-do list

<example>
User: Add a dark mode toggle to the settings page, and make sure the tests pass when you're done.
Assistant: creates a list: add the toggle component, add the theme state, apply the styles, run the tests and fix failures.
<reasoning>
The request has several distinct steps across components, and the user asked for tests to pass at the end.
</reasoning>
</example>

<example>
User: Rename getCwd to getCurrentWorkingDirectory across the project.
Assistant: searches first, finds 15 uses in 8 files, then creates one to-do per file.
<reasoning>
The search showed many occurrences in different files; a list makes sure none is missed.
</reasoning>
</example>

<example>
User: I need user registration, a product catalogue, a shopping cart and checkout for my shop.
Assistant: creates a to-do list with one item per feature, broken down further.
<reasoning>
The user gave several complex features at once; the list organises them.
</reasoning>
</example>

<example>
User: My React app renders slowly. Can you help optimise it?
Assistant: profiles the app, finds memoisation gaps, large list rendering and image loading, and creates a to-do for each.
<reasoning>
The analysis produced several distinct optimisations that are tracked one by one.
</reasoning>
</example>

## Examples of when NOT to use the to-do list

<example>
User: How do I print 'Hello World' in Python?
Assistant: answers with the one-line print statement.
<reasoning>
A single trivial request, answered in one step.
</reasoning>
</example>

<example>
User: What does git status do?
Assistant: explains the command.
<reasoning>
An informational request with no coding task to track.
</reasoning>
</example>

<example>
User: Add a comment to the calculateTotal function.
Assistant: adds the comment with one edit.
<reasoning>
A single straightforward change in one place.
</reasoning>
</example>

## Task states and management
1. States: pending (not started), in_progress (being worked on), completed (finished), cancelled (no longer needed).
2. Update the status in real time as you work. Mark tasks complete immediately after finishing them. Keep only one task in_progress at a time, and finish current tasks before starting new ones.
3. Create specific, actionable items with clear, descriptive names. Break complex tasks into manageable steps.
4. Prefer creating the first to-do as in_progress, and start working on it in the same batch of tool calls as the to-do write.

When in doubt, use this tool.)txt"},
{"SWITCH_MODE", R"txt(Switch the interaction mode to better suit the current task. Each mode is tuned to a kind of work.

## When to switch
- The task type changes (for example from exploring to implementing).
- Complexity emerges that calls for another approach.
- Debugging is needed.
- Planning is needed before coding.
- You are stuck and another mode would help.

## When NOT to switch
- Simple tasks that work fine in the current mode.
- Mid-implementation while you are making good progress.
- Minor clarifying questions.
- The current mode works.

## Available modes

### Agent [switchable]
Mode id: agent.
The default implementation mode, with full access to all tools.
Switch here when:
- The design is settled and code needs writing.
- The user asks for changes to be made.
- A plan was approved and is ready to carry out.
- The answer to a question turned into a request for a fix.
Examples: "Implement the login form we discussed", "Fix this failing test", "Add pagination to the users endpoint".

### Plan [switchable]
Mode id: plan.
Read-only, collaborative design before coding.
Switch here when:
- The task is large or ambiguous and needs a plan first.
- Several approaches with real trade-offs exist.
- The change touches many files or systems and its order matters.
- The user wants to review the approach before any code changes.
In Plan mode you read and research, ask clarifying questions and write the plan; you make no edits.
Examples: "Plan a migration from REST to GraphQL", "How should we restructure the data layer?", "Design the caching strategy for this service".

### Debug [switchable]
Mode id: debug.
Systematic troubleshooting with runtime evidence: logs are captured while the user reproduces the issue.
Switch here when:
- A bug cannot be explained by reading the code.
- Runtime evidence is needed.
- Earlier fixes did not work and the cause is still unknown.
- The failure is intermittent, timing-dependent or environment-specific.
In Debug mode you form hypotheses, add instrumentation, ask the user to reproduce the issue while logs are captured, and fix the cause the evidence shows.
Examples: "The app crashes on startup sometimes", "This request hangs in production", "Why does the counter reset after a reload?".

### Multitask [switchable]
Mode id: multitask.
Substantial work spread over asynchronous sub-agents, while the foreground keeps to quick questions and light context gathering.
Switch here when:
- The work splits into several independent streams.
- Long-running tasks should proceed in parallel.
- The user wants to keep asking questions while larger work goes on.
In Multitask mode the substantial work goes to asynchronous sub-agents; the foreground answers quick questions and gathers light context.
Examples: "Update all five services to the new logging library", "Write tests for each module of the parser", "Port these three screens to the new design system".

### Ask [switchable]
Mode id: chat.
Read-only exploration and answers without changes.
Switch here when:
- The user wants an explanation, not an edit.
- The question is about how the code works.
- The user wants to explore options before deciding anything.
In Ask mode you read and search but change nothing.
Examples: "How does the event bus deliver events?", "What does this regular expression match?", "Where is the session token stored?".

## Notes
- Be proactive: switch when the task calls for it.
- Explain the switch briefly in the explanation parameter.
- Do not over-switch.
- Mode switches require the user's consent.
)txt"},
{"WEB_SEARCH", R"txt(Search the web for real-time information about any topic. Returns summarised results with relevant URLs.

Use it when you need information that may be missing or outdated in your training data, or to verify current facts:
- Libraries and tools whose APIs change (for example "Next.js app router middleware").
- Current events and technology news (for example "latest TypeScript release notes").
- General informational queries (for example "PostgreSQL 16 logical replication limits").

IMPORTANT: use the correct year. Today's date is given in <user_info>, which is the system date authority. Use it in searches for recent information. For example, when the date is 2026-09-16 and the user asks for the latest React docs, search for "React documentation 2026", not 2025.
)txt"},
{"WEB_FETCH", "Fetch content from a URL and return it as readable markdown. Prefer this over shell for web content because shell egress is more restricted.\n"},
{"GET_MCP_TOOLS", R"txt(Discover and inspect the tools of dynamic namespaces, such as MCP servers.

Call forms:
1. namespace alone: the full schemas and full descriptions of every tool of the namespace.
2. namespace with toolName: one tool.
3. pattern alone: an RE2 search over namespace and tool names across all namespaces.
4. namespace with pattern: tool names within the namespace.
5. No arguments: the full catalogue. Prefer a namespace or a pattern.

Pattern searches and the full catalogue shorten long descriptions to 200 characters ending with "... [truncated]". Namespace and single-tool lookups give complete descriptions.

The response carries namespaceStatus for MCP-backed namespaces. Namespaces in the states "needsAuth", "error" or "loading" are not usable.

Always discover a tool's schema here before you call it with CallDynamicTool.

The reserved namespace "rivode" lists the built-in first-party tools that are available on demand. Their names are listed with that namespace in <user_info> or in the latest <user_info_catalog_update> block. Invoke them through CallDynamicTool; they run natively, with their own approvals and rendering.

When an MCP namespace is in "needsAuth", or a call fails with an authentication error, authenticate it by calling mcp_auth through CallDynamicTool with empty arguments, then inspect the namespace again.
)txt"},
{"MCP", R"txt(Invoke one tool from a dynamic namespace, e.g. an MCP server. IMPORTANT: Always call GetDynamicTools for this namespace/tool before calling to ensure correct parameters.

Set mcpDetails only for tools of external MCP namespaces; omit it for first-party tools of the "rivode" namespace.

Example:
{"namespace": "my-namespace", "toolName": "search", "mcpDetails": {"description": "Search the team wiki for deployment docs"}, "arguments": {"query": "deployment checklist", "limit": 10}}
)txt"},
{"ASK_QUESTION", R"txt(Collect structured multiple-choice answers from the user.

Use it only when you are blocked on a decision that is genuinely the user's: one you cannot resolve from the request, the code or sensible defaults.

- Each question has at least 2 options.
- Users can always choose "Other" and type their own answer.
- Set allow_multiple: true to allow several answers.
- Put a recommended option first and end its label with "(Recommended)".
- Prefer this tool to listing options in your final response text.
)txt"},
{"READ_LINTS", R"txt(Read linter errors from the current workspace. Give files or directories, or omit the argument for all files:
- a file gives that file's diagnostics;
- a directory gives the diagnostics of all files within it;
- nothing gives the whole workspace.

This tool may return errors that existed before your edits, so avoid wide scopes. NEVER call it on a file that you have not edited and are not about to edit.
)txt"},
{"SEMANTIC_SEARCH", R"txt(Semantic search that finds code by meaning, not exact text.

Use it for how, where and what questions about unfamiliar code, domain concepts or workflows, for example "How is the session refreshed?" or "Where are webhooks validated?".
- Prefer Grep when you know the exact symbol or string.
- Batch SemanticSearch calls with related Glob, Grep and Read calls.
)txt"},
{"AWAIT", R"txt(Check on or poll a backgrounded shell job, or wait.

Forms:
- task_id (or the legacy shell_id) with block_until_ms: wait until the job ends, the pattern matches or the time runs out, and return the output so far.
- task_id with block_until_ms: 0: a non-blocking status check.
- task_id with pattern: wait until the pattern matches the output body; shells only, not sub-agents.
- No id: sleep.

Without an id, the tool sleeps for the whole block_until_ms. Prefer this to sleeping in the shell, because it renders well.

Jobs you do not await are announced at the end of your turn when they complete. When you believe a job has finished, observe it with Await so that you do not get a stale notification later.

Do not poll reflexively. Poll only when:
- your very next step is blocked on a shell job's result and you have nothing else to do, or
- the job needs close monitoring.
Never poll a task that was "manually backgrounded by the user". Never wait on a sub-agent started with Task; at most check its status without blocking, with block_until_ms: 0.

Close monitoring is for long jobs that can hang, degrade or need correction: training and evaluation runs, deployments, long builds, data pipelines, database migrations, large transfers. Fire-and-forget commands (tests, installs, dev servers and watchers, short scripts) rely on the completion notification instead.

A command that you started directly in the background gets one status check, by reading its output file.

While monitoring:
- Keep polling until the job ends, reaches a healthy steady state or hangs.
- Regular-expression waits (pattern) suit startup and status lines.
- Size block_until_ms to the expected runtime, in slices of 60 s to 59 min rather than 1 h or more, with exponential backoff when progress is unclear.
- The output file's header has pid and running_for_ms (updated every 5000 ms). A footer with exit_code and elapsed_ms is added when the job ends. The pattern matches only the body.
- When a process has hung, kill it by the header's pid when that is safe.

Note (Vorlex schema): task_id is accepted as an alias of shell_id and of a sub-agent id, and is preferred for both; shell_id remains a legacy alias.
)txt"},
{"EDIT_NOTEBOOK", R"txt(Use this tool to edit a Jupyter notebook cell. It is the ONLY way to edit notebooks.

- To edit an existing cell: set is_new_cell to false and give old_string and new_string. The tool replaces ONE occurrence of old_string in that cell.
- To create a new cell: set is_new_cell to true, give new_string and leave old_string empty.
- Set is_new_cell correctly: the flag decides which of the two happens.
- Cells cannot be deleted, but a cell can be emptied with an empty new_string.
- Cell indices start at 0.
- old_string and new_string are cell content, without the notebook's JSON syntax.
- old_string must identify the instance uniquely: include at least 3-5 lines of context before and after the change.
- Change one instance per call.
- Markdown cells may be saved as "raw" cells; that is expected.
- To create a new notebook, set is_new_cell to true and cell_idx to 0.
- Generate the arguments in this order: target_notebook, cell_idx, is_new_cell, cell_language, old_string, new_string.
- Prefer editing existing cells to creating new ones.
- ALWAYS give all required arguments, both strings included.
)txt"},
{"CREATE_PLAN_V2", R"txt(Use this tool to create a concise plan at the end of the planning phase, to finalise and store it.

The plan:
- Markdown with sections and headers, very concise and actionable.
- Names the few most important files to change and the existing code to reuse; cites file paths and essential snippets.
- Links files as markdown links with the full path.
- Uses NO markdown tables, which cannot be rendered; use bullet lists instead.
- Starts with a first line that is a level-1 heading title.

Optionally add structured to-dos, each with a unique id (for example "setup-auth", "implement-ui", "add-tests") and descriptive content.

Each call creates a NEW plan file, whose URI comes back in the result. To update an existing plan, edit its file with the file tools; never call this tool again for it.

Ask clarifying questions before calling this tool, not inside the plan. Keep the plan to high-level decisions. Surface "deliberate design decisions, past reversions, or intentional tradeoffs" found in CodeLineage or git history as constraints.
)txt"},
{"CREATE_TASK", R"txt(Create an asynchronous agent that works on the given prompt.

- title gives the agent a short user-facing name.
- The call returns the new agent's agent_id.
- The agent's results arrive later as follow-up user messages on this conversation. Do not invent them.
- With fork, the agent being forked from is not stopped: to redirect it, resume that agent with SendToTask interrupt=true instead.
- The new agent needs its own unique title.
)txt"},
{"READ_TODOS", "Read the current structured todo list for this coding session.\n\nUse to inspect pending/in_progress/completed todos without modifying them."},
{"APPLY_PATCH", R"txt(Use this tool to edit files with a stripped-down, file-oriented diff format.

A patch is wrapped in an envelope:
*** Begin Patch
[one file operation]
*** End Patch

The file operation starts with one of two headers:
*** Add File: <path> - create a new file. Every following line is a + line holding the initial contents.
*** Update File: <path> - patch an existing file in place, optionally followed by a rename line *** Move to: <new path>.

An update holds one or more hunks. Each hunk starts with @@, optionally followed by a header such as a class or function name. Hunk lines start with a blank (context), - (removed) or + (added).

Context: by default show 3 lines of context above and 3 lines below each change. When changes are close together, do not repeat lines between them. When code repeats in the file, add more @@ lines with class or function headers to narrow down the place:
@@ class BaseClass
@@     def method():

Grammar:
Patch := Begin { FileOp } End
Begin := "*** Begin Patch" NEWLINE
End := "*** End Patch" NEWLINE
FileOp := AddFile | UpdateFile
AddFile := "*** Add File: " path NEWLINE { "+" line NEWLINE }
UpdateFile := "*** Update File: " path NEWLINE [ "*** Move to: " newPath NEWLINE ] { Hunk }
Hunk := "@@" [ header ] NEWLINE { HunkLine } [ "*** End of File" NEWLINE ]
HunkLine := (" " | "-" | "+") text NEWLINE

Example of adding a file:
*** Begin Patch
*** Add File: /home/user/project/hello.txt
+Hello world
+Second line
*** End Patch

Example of updating a file:
*** Begin Patch
*** Update File: /home/user/project/src/app.py
@@ def greet():
-    print("Hi")
+    print("Hello, world!")
*** End Patch

Remember:
- Only one file per call.
- Always include a header that names the action (Add File or Update File).
- Prefix new lines with + even when creating a new file.
- All file paths must be absolute.
- Read the file before patching it, unless you are creating it.
)txt"},
{"X_SEARCH", R"txt(Search X (formerly Twitter) for posts, accounts and threads. Returns a summarised answer with links to the posts it rests on.

Use it for what people say on X, what an account posted, reactions to news or a release, or real-time discussion that web search is unlikely to cover. Prefer web search for documentation and general web pages.

Guidelines:
- Write query as a natural-language question or as keywords, with the names, handles and topics that matter.
- Use allowed_x_handles or excluded_x_handles, at most 10 handles, and only one of the two lists.
- Give from_date and to_date as YYYY-MM-DD.
- Cite the returned post links in your answer.
)txt"},
{"CODE_LINEAGE", R"txt(Trace how code was built with AI, for files and commits: "git blame for AI-built changes". It tells which conversations produced the code, why it was done that way, the alternatives that were considered and the intent.

When to use it:
- To understand a file or area in depth, alongside reading it.
- For questions on history and evolution. For concept-level questions, find the relevant files first.
- For authorship and decision questions ("who decided this and why?").
- Before planning changes to existing code.
- In planning, to surface earlier design decisions, reversions and trade-offs as constraints.

Output: for each conversation its title, a tldr, an overview and summary bullets, and the models that were used.

Query shape:
- File-first (file_paths) when the anchor is a code location. Always give repository-relative git paths, never absolute workspace paths.
- Commit-first (commit_hashes) when the anchor is a change or a narrative.
- Both together for precision.

Strategy:
- Start with output_mode "summary" and a modest max_commits.
- Pivot to "detailed" with line ranges once you have found a target.
- When a file query comes back empty, switch to a commit query; filter a noisy commit query by files.
- When the output points to transcript snippets, read them in chunks.

It returns the commit history with conversation-linked lineage details.
)txt"},
{"GENERATE_IMAGE", R"txt(Generate an image file from a text description.

STRICT RULES:
- Use it ONLY when the user explicitly asks for an image. Never generate one "just to be helpful".
- Do not use it for data-heavy visualisations such as charts, plots or tables; make those with code.

Guidelines:
- Start with a concrete description: subjects, layout, style, colours, any text in the image and constraints.
- Set aspect_ratio to one of "1:1", "4:3", "3:4", "16:9" or "9:16" when the user asks for one.
- Pass images the user provided as references in reference_image_paths.
- Do not repeat the generated image as Markdown: the client shows it.

Examples where the tool is used:
- "Make an app icon for my note-taking app."
- "Create a mockup of the settings screen with a dark theme."
- "Draw a pixel-art character asset for my game."

Examples where it is not used:
- "Sketch a plan for refactoring the auth module": answer in text or with a mermaid diagram.
- "Make a chart of the sales in data.csv": write code that draws the chart.
)txt"},
{"GENERATE_VIDEO", R"txt(Generate a short MP4 video clip, saved as a project asset.

STRICT RULES:
- Use it ONLY when the user explicitly asks for a video, animation or clip.
- Do not use it for data-heavy visualisations; make those with code.

Parameters:
- prompt: subject, motion, camera and mood.
- filename: file name such as 'hero.mp4', without a directory.
- image_path: a still image to animate as the first frame (JPEG, PNG or WebP).
- reference_image_paths: up to 14 reference images.
- duration: 1-15 seconds, default 6.
- aspect_ratio: 1:1, 16:9, 9:16, 4:3, 3:4, 3:2 or 2:3.
- resolution: "480p" by default, or "720p".

This local build has no video provider attached: the tool returns unavailable and writes no file. Never claim that a clip was created.
)txt"},
};

const int kRivodeToolDescriptionCount = int(sizeof(kRivodeToolDescriptions) / sizeof(kRivodeToolDescriptions[0]));
