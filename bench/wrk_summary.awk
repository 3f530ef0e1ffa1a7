# The output of `wrk --latency` as "REQUESTS_PER_S P50_MS P99_MS ERRORS" (no line end); the errors
# count socket errors and answers other than 2xx or 3xx.
function ms(v) {
    if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
    if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
    if (v ~ /m$/)  { sub(/m$/, "", v);  return v * 60000 }
    if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
    return v + 0
}
$1 == "50%" { p50 = ms($2) }
$1 == "99%" { p99 = ms($2) }
$1 == "Requests/sec:" { rps = $2 }
/Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
/Non-2xx or 3xx responses:/ { errors += $5 }
END { printf "%.0f %.3f %.3f %d", rps, p50, p99, errors }
