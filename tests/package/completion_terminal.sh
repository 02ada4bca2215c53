#!/bin/bash
# The bash completion as a user meets it: an interactive bash in a
# pseudo-terminal (a tmux pane) gets the keys typed, Tab included, and the
# command line is read back from the screen. This is where "@" and the
# quoting of readline show; calling the completion function does not.
#
# Two runs: a bash without any start-up file that sources the completion
# script, and one that sources the bash-completion package first and finds
# the script where `cmake --install --prefix ~/.local` puts it, loaded on
# the first Tab.
#
# usage: completion_terminal.sh SCRIPT
source "$(dirname "$0")/lib.sh"
script=$(realpath "$1")
bash_completion=/usr/share/bash-completion/bash_completion

# Get what the test needs where that can be done (as root with apt-get, as
# in CI); scripts/install-deps installs both.
for package in tmux bash-completion; do
  case $package in
    tmux) command -v tmux >/dev/null && continue ;;
    bash-completion) [ -f "$bash_completion" ] && continue ;;
  esac
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null 2>&1 || true
  fi
done
command -v tmux >/dev/null || skip "tmux is not installed (Debian package tmux) and cannot be installed"

make_scratch
# Each shell gets a tmux server of its own: a server that was just told to
# stop may still hold its socket when the next one is started.
shells=0
socket=$scratch/tmux-0
trap 'for s in "$scratch"/tmux-*; do tmux -S "$s" kill-server >/dev/null 2>&1 || true; done; rm -rf "$scratch"' EXIT
home=$scratch/home
mkdir -p "$home/work/sub" "$home/.local/share/bash-completion/completions"
cp "$script" "$home/.local/share/bash-completion/completions/hdrmend"
touch "$home/work/list.rsp" "$home/work/my list.rsp" "$home/work/prog" "$home/work/sub/more.rsp"

# The pane's last line that is not empty.
screen_line() {
  tmux -S "$socket" capture-pane -p -t hdrmend | grep -v '^$' | tail -n 1
}

# wait_for TEXT: waits until the last line ends with TEXT; prints the line.
wait_for() {
  local line i
  for ((i = 0; i < 200; i++)); do
    line=$(screen_line)
    [[ $line == *"$1" ]] && break
    sleep 0.05
  done
  printf '%s\n' "$line"
}

# start_shell COMMANDS: a clean interactive bash in a new pane of 200
# columns, which then runs COMMANDS.
start_shell() {
  tmux -S "$socket" kill-server >/dev/null 2>&1 || true
  shells=$((shells + 1))
  socket=$scratch/tmux-$shells
  tmux -S "$socket" -f /dev/null new-session -d -s hdrmend -x 200 -y 20 \
    env -i HOME="$home" HISTFILE=/dev/null TERM=screen PATH=/usr/bin:/bin PS1='$ ' \
    bash --norc --noprofile
  tmux -S "$socket" send-keys -t hdrmend "$1; cd ~/work; echo \"rea\"dy" Enter
  local i
  for ((i = 0; i < 200; i++)); do
    [[ $(tmux -S "$socket" capture-pane -p -t hdrmend | grep -v '^$' | tail -n 2) == $'ready\n$' ]] && return
    sleep 0.05
  done
  fail "the shell in tmux did not start; the screen shows: $(tmux -S "$socket" capture-pane -p -t hdrmend)"
}

# The cases: what is typed before Tab | the command line after it (a
# trailing blank is the space that completion adds behind a finished word).
cases=(
  "hdrmend @li|hdrmend @list.rsp "
  "hdrmend @|hdrmend @"
  "hdrmend @su|hdrmend @sub/"
  "hdrmend @sub/mo|hdrmend @sub/more.rsp "
  "hdrmend @my|hdrmend @my\\ list.rsp "
  "hdrmend --output-osabi Linux @l|hdrmend --output-osabi Linux @list.rsp "
  "hdrmend --output-osabi FreeBSD pr|hdrmend --output-osabi FreeBSD prog "
  "hdrmend --output-osabi=free|hdrmend --output-osabi=FreeBSD "
  "hdrmend --enable-x|hdrmend --enable-x86-feature "
  "hdrmend --aarch64-e|hdrmend --aarch64-enable-feature "
  "hdrmend --aarch64-enable-feature g|hdrmend --aarch64-enable-feature gcs "
  "hdrmend --s|hdrmend --show "
  "hdrmend --show pr|hdrmend --show prog "
)

# run_cases NAME: types every case (the line cleared first, then the
# text, Tab and a marker that shows where the cursor stood) and compares
# the line on the screen.
run_cases() {
  local n=0 entry typed expected line
  for entry in "${cases[@]}"; do
    n=$((n + 1))
    typed=${entry%%|*}
    expected=${entry#*|}
    tmux -S "$socket" send-keys -t hdrmend C-u
    tmux -S "$socket" send-keys -t hdrmend -l "$typed"
    tmux -S "$socket" send-keys -t hdrmend Tab
    tmux -S "$socket" send-keys -t hdrmend -l "#$n"
    line=$(wait_for "#$n")
    expect_same "$1: '$typed' and Tab" "\$ $expected#$n" "$line"
  done
  tmux -S "$socket" send-keys -t hdrmend C-u
  echo "$1: ${#cases[@]} completions as typed"
}

start_shell "source $(printf '%q' "$script")"
run_cases "bash --norc"

[ -f "$bash_completion" ] ||
  skip "the bash-completion package is not installed and cannot be installed (Debian package bash-completion); the run with it was left out"
start_shell "source $bash_completion"
run_cases "bash with bash-completion"
echo "completion in a terminal: ok"
