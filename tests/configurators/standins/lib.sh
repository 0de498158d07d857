# The shared part of the stand-ins for the FreeBSD tools. Every call is
# recorded as one line of "$QV_STANDIN/calls": the tool, the working
# directory, each argument, then the environment the ports tools read, all
# separated by tabs. Answers come from files below "$QV_STANDIN".

standin_record() {
    standin_tool=$1
    shift
    [ -n "$QV_STANDIN" ] || return 0
    {
        printf '%s\t%s' "$standin_tool" "$PWD"
        for standin_arg in "$@"; do
            printf '\t%s' "$standin_arg"
        done
        printf '\tBATCH=%s;PACKAGE_BUILDING=%s;PACKAGESITE=%s;PORTSDIR=%s;MASTER_SITES=%s;PKGTOOLS_CONF=%s\n' \
            "${BATCH-}" "${PACKAGE_BUILDING-}" "${PACKAGESITE-}" "${PORTSDIR-}" "${MASTER_SITES-}" \
            "${PKGTOOLS_CONF-}"
    } >>"$QV_STANDIN/calls"
}

# Prints "$QV_STANDIN/<name>.out" when there is one and exits with the
# status written in "$QV_STANDIN/<name>.status" (0 without the file).
standin_answer() {
    standin_base="$QV_STANDIN/$1"
    [ -f "$standin_base.out" ] && cat "$standin_base.out"
    standin_status=0
    [ -f "$standin_base.status" ] && standin_status=$(cat "$standin_base.status")
    exit "$standin_status"
}
