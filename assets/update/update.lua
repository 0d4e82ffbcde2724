-- Update script of the Linux install root, run by <root>/libexec/updater.
-- perform_update(params) backs up the installed root, replaces it with the
-- new one, makes its programs runnable, checks the result and puts the
-- backup back when the replacement failed. Progress goes out as
-- "@PROGRESS@phase|percent|detail" lines through log_message.

if os_execute == nil then
  os_execute = function(command)
    local ok = os.execute(command)
    return ok
  end
end

local function shell_quote(text)
  return "'" .. string.gsub(text, "'", "'\\''") .. "'"
end

local function basename(path)
  local p = string.gsub(path, "/+$", "")
  local name = string.match(p, "([^/]*)$")
  if name == nil or name == "" then
    return p
  end
  return name
end

local function exists(path)
  local f = io.open(path, "r")
  if f ~= nil then
    f:close()
    return true
  end
  return false
end

local function run_or_fail(command, description)
  if not os_execute(command) then
    error("命令执行失败: " .. description, 0)
  end
end

function perform_update(params)
  local app_root = params.app_root or ""
  local new_version = params.new_version or ""
  local backup_path = params.backup_path or ""
  local backup_target = backup_path .. "/" .. basename(app_root)

  log_message("@PROGRESS@precheck|50|验证更新文件...")
  if not exists(new_version) then
    log_message("错误: 新版本文件不存在: " .. new_version)
    return
  end

  log_message("@PROGRESS@backup|0|开始备份...")
  run_or_fail("mkdir -p " .. shell_quote(backup_path), "创建备份目录")
  if app_root ~= "" then
    log_message("备份: " .. app_root .. " -> " .. backup_path)
    run_or_fail("rm -rf " .. shell_quote(backup_target), "清理旧备份")
    run_or_fail("cp -R " .. shell_quote(app_root) .. " " .. shell_quote(backup_target), "备份当前应用")
  end
  log_message("@PROGRESS@backup|100|备份完成")
  log_message("@PROGRESS@install|0|开始安装...")

  local ok, err = pcall(function()
    log_message("删除旧版本: " .. app_root)
    run_or_fail("rm -rf " .. shell_quote(app_root), "删除旧版本")
    log_message("安装新版本: " .. new_version .. " -> " .. app_root)
    run_or_fail("cp -R " .. shell_quote(new_version) .. " " .. shell_quote(app_root), "安装新版本")
    run_or_fail("chmod -R 755 " .. shell_quote(app_root .. "/bin") .. " " .. shell_quote(app_root .. "/libexec"),
      "设置执行权限")
    log_message("@PROGRESS@install|100|安装完成")
    log_message("@PROGRESS@verify|50|验证安装...")
    if not (exists(app_root .. "/bin/veltrix") and exists(app_root .. "/MANIFEST")) then
      error("安装验证失败", 0)
    end
  end)
  if not ok then
    log_message("错误: " .. tostring(err) .. "，尝试回滚...")
    if app_root ~= "" and exists(backup_target) then
      os_execute("rm -rf " .. shell_quote(app_root))
      os_execute("cp -R " .. shell_quote(backup_target) .. " " .. shell_quote(app_root))
    end
    error(err, 0)
  end

  log_message("@PROGRESS@verify|100|验证通过")
  log_message("@PROGRESS@complete|100|更新完成")
end
