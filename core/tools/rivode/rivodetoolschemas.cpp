// The input schemas of the tool catalogue, as one JSON document. Models rely
// on these names and types; the registry validates every call against them.

#include "core/tools/rivode/rivodetooltables.h"

const char kRivodeToolSchemas[] = R"json({
"SHELL": {"type": "object", "properties": {
  "command": {"type": "string", "description": "The command to run. Match the shell advertised in user_info (powershell or bash). Quote paths that contain spaces. Do not use it to read, write or search files."},
  "description": {"type": "string", "description": "What the command does, in 5-10 words."},
  "working_directory": {"type": "string", "description": "Absolute working directory for the command. Defaults to the current directory."},
  "block_until_ms": {"type": "number", "description": "Milliseconds to wait for the command before it moves to the background. Defaults to 30000. 0 backgrounds it at once. At most 7140000 (119 minutes)."},
  "required_permissions": {"type": "array", "items": {"type": "string", "enum": ["full_network", "all"]}, "description": "Optional permissions: full_network (internet access), all (no sandbox)."},
  "notify_on_output": {"type": "object", "description": "Optional output-notification settings for monitoring the command.", "properties": {
    "pattern": {"type": "string", "description": "Regular expression matched against standard output and standard error."},
    "reason": {"type": "string", "description": "Why the output is watched, in 5 words or fewer."},
    "debounce_ms": {"type": "number", "description": "Milliseconds between notifications, at least 5000."}}},
  "request_smart_mode_approval": {"type": "boolean", "description": "Set to true only when retrying the very same command at once after the automatic review blocked it."},
  "smart_mode_block_reason": {"type": "string", "description": "The review's exact block reason. Required when request_smart_mode_approval is true."},
  "timeout": {"type": "number", "description": "Legacy alias of block_until_ms for older models."},
  "is_background": {"type": "boolean", "description": "Legacy request for background execution. Prefer block_until_ms 0."}},
  "required": ["command"]},
"READ": {"type": "object", "properties": {
  "path": {"type": "string", "description": "The absolute path of the file to read."},
  "offset": {"type": "integer", "description": "The line to start reading from. Positive values count from 1 at the start of the file, negative values from the end (-1 is the last line). Only give it for files too large to read at once."},
  "limit": {"type": "integer", "description": "The number of lines to read. Only give it for files too large to read at once."}},
  "required": ["path"]},
"WRITE": {"type": "object", "properties": {
  "path": {"type": "string", "description": "The absolute path of the file to write."},
  "contents": {"type": "string", "description": "The whole new content of the file."}},
  "required": ["path", "contents"]},
"STR_REPLACE": {"type": "object", "properties": {
  "path": {"type": "string", "description": "The absolute path of the file to modify."},
  "old_string": {"type": "string", "description": "The text to replace."},
  "new_string": {"type": "string", "description": "The text to replace it with (must be different from old_string)."},
  "replace_all": {"type": "boolean", "description": "Replace every occurrence of old_string. Defaults to false."}},
  "required": ["path", "old_string", "new_string"]},
"DELETE": {"type": "object", "properties": {
  "path": {"type": "string", "description": "The absolute path of the file to delete."}},
  "required": ["path"]},
"GREP": {"type": "object", "properties": {
  "pattern": {"type": "string", "description": "The regular expression to search for in file contents."},
  "path": {"type": "string", "description": "File or directory to search in (the path operand of rg). Defaults to the workspace root."},
  "glob": {"type": "string", "description": "Glob that filters files, passed as rg --glob (for example \"*.js\" or \"*.{ts,tsx}\")."},
  "type": {"type": "string", "description": "File type to search, passed as rg --type (js, py, rust, go, java and others)."},
  "output_mode": {"type": "string", "enum": ["content", "files_with_matches", "count"], "description": "\"content\" shows matching lines (context, line numbers and head_limit apply), \"files_with_matches\" shows file paths, \"count\" shows match counts per file. Defaults to \"content\"."},
  "-B": {"type": "number", "description": "Lines of context before each match (rg -B). Content mode only."},
  "-A": {"type": "number", "description": "Lines of context after each match (rg -A). Content mode only."},
  "-C": {"type": "number", "description": "Lines of context before and after each match (rg -C). Content mode only."},
  "-i": {"type": "boolean", "description": "Case-insensitive search (rg -i). Defaults to false."},
  "multiline": {"type": "boolean", "description": "Let patterns span lines, with . matching newlines (rg -U --multiline-dotall). Defaults to false."},
  "head_limit": {"type": "number", "description": "Limit the output: matches in content mode, files in the other modes."},
  "offset": {"type": "number", "description": "Entries to skip before the output starts (matches in content mode, files otherwise). Pages together with head_limit."}},
  "required": ["pattern"]},
"GLOB": {"type": "object", "properties": {
  "glob_pattern": {"type": "string", "description": "The glob pattern to match files against. Patterns not starting with \"**/\" get \"**/\" prepended, so they match at any depth. Examples: \"*.js\" finds .js files anywhere, \"**/node_modules/**\" finds files under node_modules, \"**/test/**/test_*.ts\" finds test_*.ts files in any test folder."},
  "target_directory": {"type": "string", "description": "Absolute path of the directory to search in. Defaults to the workspace root."}},
  "required": ["glob_pattern"]},
"LS": {"type": "object", "properties": {
  "target_directory": {"type": "string", "description": "The directory to list."},
  "ignore_globs": {"type": "array", "items": {"type": "string"}, "description": "Optional glob patterns to ignore, matched anywhere below the directory. Patterns not starting with \"**/\" get \"**/\" prepended."}},
  "required": ["target_directory"]},
"TASK": {"type": "object", "properties": {
  "description": {"type": "string", "description": "A short (3-5 word) description of what the agent will do."},
  "prompt": {"type": "string", "description": "The detailed task for the agent, with all the context it needs."},
  "subagent_type": {"type": "string", "description": "The kind of sub-agent: explore, shell, generalPurpose, debug, browser-use, computerUse, best-of-n-runner, vorlex-guide and others. Use explore with a thoroughness word (quick, medium or very thorough) for broad exploration of the codebase, and best-of-n-runner for several isolated attempts in separate git worktrees."},
  "model": {"type": "string", "description": "Optional model slug from the list of available models. Inherits the current model by default."},
  "resume": {"type": "string", "description": "Id of an earlier agent to resume, or \"self\" to fork the parent conversation into a new child."},
  "interrupt": {"type": "boolean", "description": "Interrupt a running asynchronous agent before sending the prompt."},
  "run_in_background": {"type": "boolean", "description": "Run the sub-agent in the background and return at once."},
  "environment": {"type": "string", "enum": ["local", "worktree"], "description": "local shares the parent's workspace; worktree makes an isolated git worktree (own branch and working directory). Cloud agents are not available."},
  "file_attachments": {"type": "array", "items": {"type": "string"}, "description": "File paths to hand to video-review sub-agents."}},
  "required": ["description", "prompt", "subagent_type"]},
"TODO_WRITE": {"type": "object", "properties": {
  "merge": {"type": "boolean", "description": "true: merge the items into the existing list by id. false: replace the list."},
  "todos": {"type": "array", "minItems": 2, "description": "The to-do items to create or update.", "items": {"type": "object", "properties": {
    "id": {"type": "string", "description": "Unique identifier of the item."},
    "content": {"type": "string", "description": "The item's text."},
    "status": {"type": "string", "enum": ["pending", "in_progress", "completed", "cancelled"], "description": "Current status of the item."}},
    "required": ["id", "content", "status"]}}},
  "required": ["todos"]},
"SWITCH_MODE": {"type": "object", "properties": {
  "target_mode_id": {"type": "string", "enum": ["agent", "plan", "debug", "chat", "multitask"], "description": "The mode to switch to: agent, plan, debug, chat or multitask."},
  "explanation": {"type": "string", "description": "Optional reason for the switch, shown to the user."}},
  "required": ["target_mode_id"]},
"WEB_SEARCH": {"type": "object", "properties": {
  "search_term": {"type": "string", "description": "The search terms, specific, with version numbers or dates for technical queries."},
  "explanation": {"type": "string", "description": "One sentence on why this tool is used."}},
  "required": ["search_term"]},
"WEB_FETCH": {"type": "object", "properties": {
  "url": {"type": "string", "description": "The URL to fetch as readable markdown."},
  "requestSmartModeApproval": {"type": "boolean"},
  "smartModeBlockReason": {"type": "string"}},
  "required": ["url"]},
"GET_MCP_TOOLS": {"type": "object", "properties": {
  "namespace": {"type": "string", "description": "Identifier of the MCP namespace (server)."},
  "toolName": {"type": "string", "description": "One tool within the namespace."},
  "pattern": {"type": "string", "description": "RE2 regular expression over namespace and tool names."}}},
"MCP": {"type": "object", "properties": {
  "namespace": {"type": "string"},
  "toolName": {"type": "string"},
  "arguments": {"type": "object", "description": "The tool's own JSON arguments."},
  "mcpDetails": {"type": "object", "description": "Optional approval metadata for tools of external MCP namespaces; omit it for native namespaces.", "properties": {
    "description": {"type": "string", "description": "Short plain-language description of the call for the approval card."}}}},
  "required": ["namespace", "toolName", "arguments"]},
"ASK_QUESTION": {"type": "object", "properties": {
  "title": {"type": "string"},
  "questions": {"type": "array", "minItems": 1, "items": {"type": "object", "properties": {
    "id": {"type": "string"},
    "prompt": {"type": "string"},
    "options": {"type": "array", "minItems": 2, "items": {"type": "object", "properties": {
      "id": {"type": "string"},
      "label": {"type": "string"}},
      "required": ["id", "label"]}},
    "allow_multiple": {"type": "boolean"}},
    "required": ["id", "prompt", "options"]}}},
  "required": ["questions"]},
"READ_LINTS": {"type": "object", "properties": {
  "paths": {"type": "array", "items": {"type": "string"}, "description": "Optional files or directories, relative to the workspace or absolute. All files when omitted."}}},
"SEMANTIC_SEARCH": {"type": "object", "properties": {
  "query": {"type": "string", "description": "A natural-language query. The key is query, not pattern (pattern belongs to Grep)."},
  "target_directories": {"type": "array", "items": {"type": "string"}, "description": "Directory prefixes that limit the search: a single directory, no globs."},
  "explanation": {"type": "string", "description": "A complete question about what you want to understand, asked as you would ask a colleague."},
  "search_only_prs": {"type": "boolean", "description": "Search pull requests only and return no code results."}},
  "required": ["query"]},
"AWAIT": {"type": "object", "properties": {
  "task_id": {"type": "string", "description": "Id of the shell or sub-agent to poll. When absent, sleep for the whole block_until_ms without polling. Required when block_until_ms is 0."},
  "shell_id": {"type": "string", "description": "Legacy alias of task_id."},
  "pattern": {"type": "string", "description": "JavaScript regular expression (multiline m flag) matched in the output or in the body of the terminal file. Shells only, not sub-agents."},
  "block_until_ms": {"type": "number", "description": "Longest wait in milliseconds. Defaults to 30000. 0 is a non-blocking check. At most 7140000 (119 minutes)."}}},
"EDIT_NOTEBOOK": {"type": "object", "properties": {
  "target_notebook": {"type": "string", "description": "Path of the notebook, relative to the workspace or absolute (an absolute path is used unchanged)."},
  "cell_idx": {"type": "number", "description": "Index of the cell, starting at 0."},
  "is_new_cell": {"type": "boolean", "description": "true creates a new cell at the index; false edits the cell at the index."},
  "cell_language": {"type": "string", "enum": ["python", "markdown", "javascript", "typescript", "r", "sql", "shell", "raw", "other"], "description": "Language of the cell: python, markdown, javascript, typescript, r, sql, shell, raw or other."},
  "old_string": {"type": "string", "description": "The text to replace. Unique in the cell and exact, whitespace and indentation included."},
  "new_string": {"type": "string", "description": "The replacement text, or the content of the new cell."}},
  "required": ["target_notebook", "cell_idx", "is_new_cell", "cell_language", "old_string", "new_string"]},
"CREATE_PLAN_V2": {"type": "object", "properties": {
  "plan": {"type": "string", "description": "The full plan in markdown. The first line is a level-1 heading title. No markdown tables; use bullet lists instead."},
  "todos": {"type": "array", "description": "Optional implementation to-dos, each with a unique id and descriptive content.", "items": {"type": "object", "properties": {
    "id": {"type": "string", "description": "Unique identifier of the to-do."},
    "content": {"type": "string", "description": "The to-do's text."}},
    "required": ["id", "content"]}},
  "name": {"type": "string", "description": "Optional short plan name used for the plan file. The H1 title is preferred."},
  "overview": {"type": "string", "description": "Optional one-paragraph overview. The plan markdown is preferred."},
  "isProject": {"type": "boolean", "description": "Optional. true treats the plan as a project-level plan rather than a single-task plan."}},
  "required": ["plan"]},
"CREATE_TASK": {"type": "object", "properties": {
  "title": {"type": "string", "description": "Short user-facing name of the new agent, shown in the UI. Concrete and distinct, never reused; vary the first word."},
  "description": {"type": "string", "description": "The agent's scope in 10 words or fewer."},
  "prompt": {"type": "string", "description": "The prompt of the new asynchronous agent, written as a normal user prompt. Never say that it comes from another agent."},
  "responding_to_message_ids": {"type": "array", "items": {"type": "string"}, "description": "Ids of the user messages this call answers (usually the latest)."},
  "fork": {"type": "string", "description": "Optional agent_id of a direct child agent whose history the new agent starts from. Do not stop that agent (resume it with SendToTask interrupt=true instead). The new agent needs its own title."},
  "attachments": {"type": "array", "items": {"type": "string"}, "description": "Optional image or video file paths to attach. Only files the user provided."}},
  "required": ["title", "description", "prompt"]},
"READ_TODOS": {"type": "object", "properties": {}, "required": []},
"APPLY_PATCH": {"type": "object", "properties": {
  "patch": {"type": "string", "description": "The patch text."}},
  "required": ["patch"], "additionalProperties": true},
"X_SEARCH": {"type": "object", "properties": {
  "query": {"type": "string", "description": "What to find on X, as a question or as keywords with the names, handles and topics that matter."},
  "from_date": {"type": "string", "description": "Optional first day, YYYY-MM-DD, inclusive."},
  "to_date": {"type": "string", "description": "Optional last day, YYYY-MM-DD, inclusive."},
  "allowed_x_handles": {"type": "array", "items": {"type": "string"}, "description": "Optional handles to search exclusively, without @, at most 10. Not together with excluded_x_handles."},
  "excluded_x_handles": {"type": "array", "items": {"type": "string"}, "description": "Optional handles to leave out, without @, at most 10. Not together with allowed_x_handles."}},
  "required": ["query"]},
"CODE_LINEAGE": {"type": "object", "properties": {
  "file_paths": {"type": "array", "items": {"type": "string"}, "description": "Files to get AI attribution for, as repository-relative git paths (not absolute workspace paths)."},
  "start_line": {"type": "integer", "minimum": 1, "description": "Optional first line, from 1. The whole file when absent. Applies to all files."},
  "end_line": {"type": "integer", "minimum": 1, "description": "Optional last line, from 1. To the end of the file when absent. Applies to all files."},
  "commit_hashes": {"type": "array", "items": {"type": "string"}, "description": "Commits to get AI attribution and conversation summaries for."},
  "output_mode": {"type": "string", "enum": ["summary", "detailed"], "description": "summary for conversation-level roll-ups, detailed for per-commit and per-range output."},
  "max_commits": {"type": "integer", "minimum": 1, "maximum": 200, "description": "Optional cap on the commits returned after filtering and de-duplication, 1 to 200."},
  "include_line_ranges": {"type": "boolean", "description": "false leaves detailed line ranges out of the output."}}},
"GENERATE_IMAGE": {"type": "object", "properties": {
  "description": {"type": "string", "description": "Detailed description of the image to generate."},
  "filename": {"type": "string", "description": "Optional file name (for example 'diagram.png') without a directory. A timestamped name when absent."},
  "reference_image_paths": {"type": "array", "items": {"type": "string"}, "description": "Optional reference image files used as further inputs."},
  "aspect_ratio": {"type": "string", "enum": ["1:1", "4:3", "3:4", "16:9", "9:16"], "description": "Optional aspect ratio: 1:1, 4:3, 3:4, 16:9 or 9:16."}},
  "required": ["description"]},
"GENERATE_VIDEO": {"type": "object", "properties": {
  "prompt": {"type": "string", "description": "Subject, motion, camera and mood. Required for text-to-video and reference-to-video."},
  "filename": {"type": "string", "description": "Optional file name (for example 'hero.mp4') without a directory."},
  "image_path": {"type": "string", "description": "Still image (JPEG, PNG or WebP) to animate; it becomes the first frame."},
  "reference_image_paths": {"type": "array", "items": {"type": "string"}, "description": "Up to 14 images that guide people, objects, clothing or settings."},
  "duration": {"type": "number", "minimum": 1, "maximum": 15, "description": "Length in seconds, 1 to 15. Defaults to 6."},
  "aspect_ratio": {"type": "string", "enum": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3"]},
  "resolution": {"type": "string", "enum": ["480p", "720p"], "description": "Defaults to \"480p\"."}},
  "required": ["prompt"]}
})json";
