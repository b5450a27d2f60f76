#!/usr/bin/env bash
# The service's wings include downwards only, and each library links what its
# wing may: store no Beast and no libidn2, http no SQLite and no libpq.
#   check-service-wings.sh SOURCE_DIR [HTTP_LIBRARY STORE_LIBRARY]
# Levels, from the bottom: what every wing may use (ServiceErrors.h,
# RequestScope), http and store (beside each other, each unaware of
# the other), ops, what the service is (ServiceContext, ServiceOptions), api,
# admin, and how it is assembled (ServiceRoutes, main.cpp).
set -euo pipefail
source_dir=$1
cd "$source_dir"

level() {
  case $1 in
    service/ServiceErrors.h | service/Banner.h | service/RequestScope.*) echo 0 ;;
    service/http/* | service/store/*) echo 1 ;;
    service/ops/*) echo 2 ;;
    service/ServiceContext.* | service/ServiceOptions.*) echo 3 ;;
    service/api/*) echo 4 ;;
    service/admin/*) echo 5 ;;
    service/ServiceRoutes.* | service/main.cpp) echo 6 ;;
    *) echo "?" ;;
  esac
}

status=0
while IFS= read -r file; do
  from=$(level "$file")
  if [[ $from == "?" ]]; then
    echo "FAIL: $file belongs to no wing (add it to check-service-wings.sh)" >&2
    status=1
    continue
  fi
  while IFS= read -r included; do
    [[ $included == service/* ]] || continue
    to=$(level "$included")
    wing_from=${file#service/} wing_from=${wing_from%%/*}
    wing_to=${included#service/} wing_to=${wing_to%%/*}
    if [[ $to == "?" ]]; then
      echo "FAIL: $file includes $included, which belongs to no wing" >&2
      status=1
    elif ((to > from)); then
      echo "FAIL: $file includes $included, a wing above its own" >&2
      status=1
    elif ((to == from)) && [[ $from == 1 && $wing_from != "$wing_to" ]]; then
      echo "FAIL: $file includes $included: http and store know nothing of each other" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\(service\/[^"]*\)".*/\1/p' "$file")
done < <(find service -name '*.h' -o -name '*.cpp' | sort)

# Third-party includes by wing.
if grep -rlE '#include <(boost|idn2)' service/store; then
  echo "FAIL: the store wing includes Boost or libidn2 (files above)" >&2
  status=1
fi
if grep -rlE '#include <(sqlite3|libpq-fe)\.h>' service/http; then
  echo "FAIL: the http wing includes SQLite or libpq (files above)" >&2
  status=1
fi

# What the built libraries refer to, read from their symbols: libidn2,
# SQLite and libpq by the undefined ones, Beast and Asio (header-only) by any,
# since their templates are compiled into the library that uses them.
if (($# == 3)); then
  http_undefined=$(LC_ALL=C nm --undefined-only --demangle "$2")
  store_undefined=$(LC_ALL=C nm --undefined-only --demangle "$3")
  http_all=$(LC_ALL=C nm --demangle "$2")
  store_all=$(LC_ALL=C nm --demangle "$3")
  if grep -qE ' (sqlite3_|PQ)' <<<"$http_undefined"; then
    echo "FAIL: $2 refers to SQLite or libpq" >&2
    status=1
  fi
  if grep -qE ' idn2_' <<<"$store_undefined" || grep -qE 'boost::(beast|asio)' <<<"$store_all"; then
    echo "FAIL: $3 refers to libidn2 or Beast" >&2
    status=1
  fi
  # The checks above read the right files.
  if ! grep -qE ' sqlite3_' <<<"$store_undefined" || ! grep -q 'boost::beast' <<<"$http_all"; then
    echo "FAIL: $3 does not refer to SQLite, or $2 not to Beast" >&2
    status=1
  fi
fi
exit $status
