# Fixed values of the build: the maker's service addresses, release locations and
# the other settings. Each is a cache variable so that a release build can set the
# real values with -D...; the defaults are placeholders under the reserved .example
# domain. Secrets (the shared tunnel token) have no default in the source: an empty
# value means "not configured".

set(NEXADEL_TUNNEL_HOST "tunel.torvanel.example" CACHE STRING
  "Public host name of the maker's tunnel server (frp over wss on 443); tunnel base URL is https://<host>")
set(NEXADEL_AUTH_URL "https://cuenta.torvanel.example" CACHE STRING
  "Default base URL of the account service (OAuth 2.0 authorization server), without path")
set(NEXADEL_MCP_URL "https://mcp.torvanel.example" CACHE STRING
  "Default base URL of the cloud MCP service that holds the bridge")
set(NEXADEL_ACCOUNT_PAGE_URL "" CACHE STRING
  "Account page shown after logout; empty means the default account URL followed by /account")
set(NEXADEL_UPDATE_BASE_URL "" CACHE STRING
  "Base of the update server; empty means https://<tunnel host>/releases/")
set(NEXADEL_FRP_RELEASE_URL "https://releases.frp.example/v0.72.0" CACHE STRING
  "Download location of the frp release tag v0.72.0 (asset and checksum list are appended)")
set(NEXADEL_CBM_RELEASE_URL "https://releases.codebase-memory.example/v0.12.1" CACHE STRING
  "Download location of the codebase-memory-mcp release tag v0.12.1")
set(NEXADEL_FRP_TOKEN "" CACHE STRING
  "Shared frp token (64 lowercase hex characters) presented to the tunnel server; secret, never logged")
set(NEXADEL_CHAT_ORIGIN "https://chat.torvanel.example" CACHE STRING
  "The one https origin of the maker's web chat page allowed on the local model route")
set(NEXADEL_DEFAULT_MODEL "llama3.2:3b" CACHE STRING
  "Ollama model tag used when a request names no model")
set(NEXADEL_REDIRECT_HOST_CLAUDE "claude.example" CACHE STRING
  "OAuth redirect allow-list: the host of Claude")
set(NEXADEL_REDIRECT_HOSTS_CHATGPT "chatgpt.example;chat.openai.example" CACHE STRING
  "OAuth redirect allow-list: the two hosts of ChatGPT")
set(NEXADEL_REDIRECT_HOSTS_CURSOR "cursor.example;www.cursor.example" CACHE STRING
  "OAuth redirect allow-list: the two hosts of Cursor")
set(NEXADEL_CURSOR_CALLBACKS "https://cursor.example/agents/mcp/oauth/callback;cursor://anysphere.cursor-mcp/oauth/return" CACHE STRING
  "OAuth redirect allow-list: the two fixed Cursor callback URIs, the web one (https on Cursor's web host, path /agents/mcp/oauth/callback) and the desktop one (scheme cursor, path /oauth/return)")

# Platform names of the build target.
if(WIN32)
  set(NEXADEL_TARGET_OS "windows")
  set(NEXADEL_EXE_SUFFIX ".exe")
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" NEXADEL_TARGET_OS)
  set(NEXADEL_EXE_SUFFIX "")
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _nexadel_cpu)
if(_nexadel_cpu MATCHES "^(x86_64|amd64)$")
  set(NEXADEL_TARGET_ARCH "amd64")
elseif(_nexadel_cpu MATCHES "^(aarch64|arm64)$")
  set(NEXADEL_TARGET_ARCH "arm64")
else()
  set(NEXADEL_TARGET_ARCH "${_nexadel_cpu}")
endif()

function(_nexadel_cxx_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    string(APPEND items "\"${item}\", ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()
_nexadel_cxx_list(NEXADEL_REDIRECT_HOSTS_CHATGPT_LIST ${NEXADEL_REDIRECT_HOSTS_CHATGPT})
_nexadel_cxx_list(NEXADEL_REDIRECT_HOSTS_CURSOR_LIST ${NEXADEL_REDIRECT_HOSTS_CURSOR})
_nexadel_cxx_list(NEXADEL_CURSOR_CALLBACKS_LIST ${NEXADEL_CURSOR_CALLBACKS})

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
