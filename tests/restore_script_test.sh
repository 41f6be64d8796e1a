#!/bin/bash
# Tests the packaged restore script against its contract in a scratch folder.
# Usage: restore_script_test.sh SCRIPT. Needs root (it gives files other owners); exits 77
# (skipped) otherwise.
set -u
script=${1:?usage: restore_script_test.sh SCRIPT}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the restore script test gives files other owners and needs root"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
failures=0

check() {  # check DESCRIPTION ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got '$2', want '$3'"
    failures=$((failures + 1))
  fi
}

run() {  # run ARGS...: the script's exit status, its stderr kept in $scratch/err
  "$script" "$@" 2>"$scratch/err"
  echo $?
}

saved=$scratch/saved
hub=$scratch/hub
mkdir -p "$saved" "$hub/etc app"
printf 'new content\n' >"$saved/larkbell_settings.json"
printf 'new conf\n' >"$saved/my_app_a.conf"
printf 'blank\n' >"$saved/larkbell_my scenes.db"

# An existing file: content replaced, owner, group and mode (setuid too) kept, no temp left.
printf 'old content that is longer\n' >"$hub/settings.json"
chown 4242:4343 "$hub/settings.json"
chmod 4750 "$hub/settings.json"
before_inode=$(stat -c %i "$hub/settings.json")
check "existing file: status" "$(run "$saved" "$hub/" larkbell_settings.json)" 0
check "existing file: content" "$(cat "$hub/settings.json")" "new content"
check "existing file: owner and mode" "$(stat -c %u:%g:%a "$hub/settings.json")" "4242:4343:4750"
check "existing file: replaced by rename" \
  "$([ "$(stat -c %i "$hub/settings.json")" != "$before_inode" ] && echo renamed)" renamed
check "existing file: nothing left beside it" "$(ls -A "$hub")" "$(printf 'etc app\nsettings.json')"

# Only the first "_" separates the app: my_app_a.conf goes back as app_a.conf.
check "app name split: status" "$(run "$saved" "$hub/etc app/" my_app_a.conf)" 0
check "app name split: content" "$(cat "$hub/etc app/app_a.conf")" "new conf"
check "new file: root, 0644" "$(stat -c %u:%g:%a "$hub/etc app/app_a.conf")" "0:0:644"

# Blanks in directory and name reach the script as single arguments.
check "blank in name: status" "$(run "$saved" "$hub/etc app/" "larkbell_my scenes.db")" 0
check "blank in name: content" "$(cat "$hub/etc app/my scenes.db")" "blank"

# A missing destination folder is made.
check "missing folder: status" "$(run "$saved" "$hub/new/deeper/" larkbell_settings.json)" 0
check "missing folder: content" "$(cat "$hub/new/deeper/settings.json")" "new content"

# Refused before anything is touched (status 2), and failures (status 1).
printf 'keep\n' >"$hub/keep"
ln -s "$hub/keep" "$hub/link"
ln -s "$saved/larkbell_settings.json" "$saved/larkbell_linked"
while IFS='|' read -r want what folder dir name; do
  check "$what: status" "$(run "$folder" "$dir" "$name")" "$want"
  check "$what: says why" "$([ -s "$scratch/err" ] && echo reason)" reason
done <<CASES
2|name with a slash|$saved|$hub/|larkbell_../keep
2|name with ..|$saved|$hub/|larkbell_..
2|name with .. inside|$saved|$hub/|larkbell_a..b
2|name without an app|$saved|$hub/|settings.json
2|name with an empty base|$saved|$hub/|larkbell_
2|name with the base .|$saved|$hub/|larkbell_.
2|dir without a final slash|$saved|$hub|larkbell_settings.json
2|relative dir|$saved|hub/|larkbell_settings.json
2|dir with ..|$saved|$hub/../|larkbell_settings.json
2|relative folder|saved|$hub/|larkbell_settings.json
2|folder with ..|$saved/..|$hub/|larkbell_settings.json
1|saved copy missing|$saved|$hub/|larkbell_nothing.json
1|saved copy is a link|$saved|$hub/|larkbell_linked
1|destination is a link|$saved|$hub/|larkbell_link
1|destination is a folder|$saved|$scratch/|larkbell_hub
CASES
check "too few arguments" "$(run "$saved" "$hub/")" 2
check "too many arguments" "$(run "$saved" "$hub/" larkbell_settings.json x)" 2
check "refusals left the hub alone" "$(cat "$hub/keep"; readlink "$hub/link")" \
  "$(printf 'keep\n%s' "$hub/keep")"

# A write that fails leaves the old file whole and no temporary file.
mkdir "$hub/ro" && printf 'old\n' >"$hub/ro/settings.json"
chattr +i "$hub/ro" 2>/dev/null && immutable=1 || immutable=0
if [ "$immutable" = 1 ]; then
  check "unwritable folder: status" "$(run "$saved" "$hub/ro/" larkbell_settings.json)" 1
  check "unwritable folder: old file kept" "$(cat "$hub/ro/settings.json")" "old"
  chattr -i "$hub/ro"
  check "unwritable folder: nothing left beside it" "$(ls -A "$hub/ro")" "settings.json"
else
  echo "note: chattr +i unavailable here; the failed-write case was not run"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "restore script: all checks passed"
