# Reads a machine's apt sources, to be sourced by scripts that need the
# package archive the machine already uses (which differs between networks,
# mirrors and caching proxies) instead of naming one of their own.
#
#   apt_source_uri SUITE_RE FILE...
# Prints the first URI of an enabled binary ("deb") source with the "main"
# component and a suite matching the extended regular expression SUITE_RE,
# without a trailing slash; status 1 and nothing printed when none does.
# Files ending in .sources are read as deb822 stanzas, others as one-line
# entries; missing files are skipped, and the files are read in the order
# given. Only http(s) and file URIs count: debootstrap reads no others.
apt_source_uri() {
  local suite_re="$1" file
  shift
  for file in "$@"; do
    [ -r "$file" ] || continue
    awk -v suite_re="$suite_re" -v deb822="$([[ "$file" == *.sources ]] && echo 1 || echo 0)" '
      function words(s, arr) { return split(s, arr, /[ \t]+/) }
      function has(list, want,   a, n, i) { n = words(list, a); for (i = 1; i <= n; i++) if (a[i] == want) return 1; return 0 }
      function suiteOK(list,   a, n, i) { n = words(list, a); for (i = 1; i <= n; i++) if (a[i] ~ suite_re) return 1; return 0 }
      # One entry found: print its first usable URI and stop.
      function take(uris,   a, n, i) {
        n = words(uris, a)
        for (i = 1; i <= n; i++) if (a[i] ~ /^(https?|file):/) { sub(/\/+$/, "", a[i]); print a[i]; found = 1; exit }
      }
      function stanza() {
        if (has(f["types"], "deb") && tolower(f["enabled"]) != "no" && has(f["components"], "main") && suiteOK(f["suites"])) take(f["uris"])
        delete f; key = ""
      }
      /^[ \t]*#/ { next }
      deb822 && /^[ \t]*$/ { stanza(); next }
      deb822 && /^[ \t]/ { if (key != "") f[key] = f[key] " " $0; next }
      deb822 {
        key = tolower(substr($0, 1, index($0, ":") - 1)); sub(/^[^:]*:[ \t]*/, ""); sub(/[ \t]+$/, ""); f[key] = $0; next
      }
      {
        line = $0; sub(/\[[^]]*\]/, "", line); sub(/^[ \t]+/, "", line); n = words(line, w)
        if (w[1] != "deb" || n < 4) next
        comps = ""; for (i = 4; i <= n; i++) comps = comps " " w[i]
        if (w[3] ~ suite_re && has(comps, "main")) take(w[2])
      }
      END { if (!found && deb822) stanza(); exit !found }
    ' "$file" && return 0
  done
  return 1
}
