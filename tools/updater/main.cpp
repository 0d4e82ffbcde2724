// updater: runs the update script of a self-update.
//
//   updater --update <update_info.json>
//
// Reads the hand-off file (one JSON object of string members), loads the Lua
// script named by its "script_path", offers it log_message(text) (one line
// on standard output) and os_execute(command) (runs it with /bin/sh -c and
// yields whether it succeeded), and calls perform_update(params) with the
// hand-off members as a table. Exit status: 0 when perform_update returned,
// 1 when loading or running the script raised an error, 2 for a bad command
// line or hand-off file.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

int logMessage(lua_State* L) {
  size_t n = 0;
  const char* text = luaL_checklstring(L, 1, &n);
  std::fwrite(text, 1, n, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

int osExecute(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  std::fflush(stdout);
  int status = std::system(command);
  lua_pushboolean(L, status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return 1;
}

int fail(const std::string& text, int code) {
  std::fprintf(stdout, "updater: %s\n", text.c_str());
  std::fflush(stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--update") return fail("usage: updater --update <update_info.json>", 2);
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[2], 2);
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json info = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return fail("the hand-off file is not a JSON object", 2);
  auto script = info.find("script_path");
  if (script == info.end() || !script->is_string()) return fail("the hand-off file names no script_path", 2);

  lua_State* L = luaL_newstate();
  if (L == nullptr) return fail("out of memory", 1);
  luaL_openlibs(L);
  lua_register(L, "log_message", logMessage);
  lua_register(L, "os_execute", osExecute);
  int code = 0;
  if (luaL_dofile(L, script->get<std::string>().c_str()) != LUA_OK) {
    code = fail(std::string("loading the script failed: ") + lua_tostring(L, -1), 1);
  } else if (lua_getglobal(L, "perform_update") != LUA_TFUNCTION) {
    code = fail("the script defines no perform_update", 1);
  } else {
    lua_newtable(L);
    for (const auto& [key, value] : info.items()) {
      if (!value.is_string()) continue;
      lua_pushstring(L, value.get<std::string>().c_str());
      lua_setfield(L, -2, key.c_str());
    }
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
      const char* msg = lua_tostring(L, -1);
      code = fail(std::string("update failed: ") + (msg ? msg : "(no message)"), 1);
    }
  }
  lua_close(L);
  return code;
}
