# Sourced by the Wine tests: an ASIO driver list that cannot be written, as on a machine where
# a registration lacks the rights. HKLM\SOFTWARE\ASIO is replaced by a volatile key, below
# which no lasting key can be made. WINEPREFIX must be the caller's own prefix; KL_REG_VIEW
# (64, the default, or 32) the view of the build under test.
#   volatile_asio_start <kl_volatile_key.exe>   (0 when the key is in place)
#   volatile_asio_stop                          (an ordinary, empty list again)
# The holder program keeps the Wine server, and with it the volatile key, alive meanwhile.
volatile_asio_holder=
volatile_asio_start() {
  local out=$WINEPREFIX/volatile_asio.out i
  wine reg delete 'HKLM\SOFTWARE\ASIO' "/reg:${KL_REG_VIEW:-64}" /f >/dev/null 2>&1
  rm -f "$out"
  wine "$1" 'SOFTWARE\ASIO' 120 >"$out" 2>&1 &
  volatile_asio_holder=$!
  for ((i = 0; i < 300; i++)); do
    grep -q ready "$out" 2>/dev/null && return 0
    kill -0 "$volatile_asio_holder" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out" 2>/dev/null
  return 1
}
volatile_asio_stop() {
  [[ -n $volatile_asio_holder ]] && kill "$volatile_asio_holder" 2>/dev/null && wait "$volatile_asio_holder" 2>/dev/null
  volatile_asio_holder=
  wine reg delete 'HKLM\SOFTWARE\ASIO' "/reg:${KL_REG_VIEW:-64}" /f >/dev/null 2>&1
  wine reg add 'HKLM\SOFTWARE\ASIO' "/reg:${KL_REG_VIEW:-64}" /f >/dev/null 2>&1
}
