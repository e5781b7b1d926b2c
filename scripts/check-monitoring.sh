#!/usr/bin/env bash
# Checks the monitoring files: the alerting rules load (promtool check rules) and pass their
# unit tests (promtool test rules); every alert is tested firing and clearing, carries its
# severity and annotations, and links to its own section of docs/operations.md; the dashboard
# is valid JSON whose panels use the data source variable and whose queries parse as PromQL.
# Prints each check and what failed; exits 1 when any check fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
monitoring="$root/deploy/monitoring"
failed=()

check() {  # name, command...
    local name="$1"
    shift
    printf -- '--> %s\n' "$name"
    if "$@"; then
        printf 'ok: %s\n' "$name"
    else
        printf 'FAILED: %s\n' "$name"
        failed+=("$name")
    fi
}

if ! command -v promtool >/dev/null; then
    echo "promtool not found: scripts/setup.sh installs it (Debian package prometheus)" >&2
    exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

check "alert rules load" promtool check rules "$monitoring/alerts.yaml"
# promtool resolves rule_files relative to the test file.
check "alert rule unit tests" promtool test rules "$monitoring/alerts_test.yaml"
check "dashboard is JSON" /usr/bin/python3 -m json.tool "$monitoring/dashboard.json" /dev/null

# The rules' and tests' structure, read line by line: both files keep one key per line.
check "every alert annotated, linked to its runbook section, fired and cleared in tests" \
    /usr/bin/python3 - "$monitoring/alerts.yaml" "$monitoring/alerts_test.yaml" \
    "$root/docs/operations.md" <<'EOF'
import re
import sys

rules_path, tests_path, runbook_path = sys.argv[1:4]


def blocks(text, start):
    """The chunks of text that begin at lines matching start."""
    out, current = [], None
    for line in text.splitlines():
        if re.match(start, line):
            current = []
            out.append(current)
        if current is not None:
            current.append(line)
    return ["\n".join(b) for b in out]


def slug(heading):
    heading = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return heading.replace(" ", "-")


with open(runbook_path) as f:
    anchors = {slug(m.group(1)) for m in re.finditer(r"^#+ (.+)$", f.read(), re.M)}

problems = []
alerts = []
with open(rules_path) as f:
    for block in blocks(f.read(), r"^\s*- alert: "):
        name = re.match(r"\s*- alert: (\S+)", block).group(1)
        alerts.append(name)
        for key in ("expr", "severity", "summary", "description", "runbook_url"):
            if not re.search(rf"^\s*{key}:", block, re.M):
                problems.append(f"{name}: no {key}")
        link = re.search(r"^\s*runbook_url: docs/operations\.md#(\S+)$", block, re.M)
        if link is None:
            problems.append(f"{name}: runbook_url does not name a section of docs/operations.md")
        elif link.group(1) != name.lower() or link.group(1) not in anchors:
            problems.append(f"{name}: docs/operations.md has no section #{link.group(1)} "
                            f"for it (want a heading \"{name}\")")

def seconds(duration):
    units = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400}
    return sum(int(n) * units[u] for n, u in re.findall(r"(\d+)(ms|s|m|h|d)", duration))


# Per test group: an alert fires at one evaluation and has cleared at a later one.
fired, cleared = set(), set()
with open(tests_path) as f:
    tests = f.read().split("\ntests:\n", 1)[-1]
indent = re.match(r"\s*", tests).group(0)
for group in blocks(tests, rf"^{indent}- "):
    firing_at = {}
    empty_at = {}
    for case in blocks(group, r"^\s*- eval_time: "):
        name = re.search(r"^\s*alertname: (\S+)", case, re.M)
        at = seconds(re.match(r"\s*- eval_time: (\S+)", case).group(1))
        if name is None:
            continue
        name = name.group(1)
        if re.search(r"^\s*exp_alerts: \[\]\s*$", case, re.M):
            empty_at.setdefault(name, []).append(at)
        elif re.search(r"^\s*exp_alerts:\s*$", case, re.M):
            firing_at.setdefault(name, []).append(at)
            fired.add(name)
    for name, times in firing_at.items():
        if any(t > min(times) for t in empty_at.get(name, [])):
            cleared.add(name)
for name in alerts:
    if name not in fired:
        problems.append(f"{name}: no test case where it fires")
    if name not in cleared:
        problems.append(f"{name}: no test case where it has cleared after firing")
for name in sorted((fired | cleared) - set(alerts)):
    problems.append(f"{name}: tested but not in alerts.yaml")

for p in problems:
    print(p)
print(f"{len(alerts)} alerts, {len(problems)} problems")
sys.exit(1 if problems or not alerts else 0)
EOF

# The dashboard's queries become recording rules (JSON is YAML), so promtool parses them.
check "dashboard panels and queries" /usr/bin/python3 - "$monitoring/dashboard.json" \
    "$scratch/dashboard-queries.yaml" <<'EOF'
import json
import sys

dashboard_path, rules_out = sys.argv[1:3]
with open(dashboard_path) as f:
    dashboard = json.load(f)

problems = []
variables = {v.get("name"): v for v in dashboard.get("templating", {}).get("list", [])}
if variables.get("datasource", {}).get("type") != "datasource":
    problems.append("no templating variable \"datasource\" of type datasource")
ids = set()
queries = []
for panel in dashboard.get("panels", []):
    title = panel.get("title", "?")
    if panel.get("id") in ids:
        problems.append(f"panel {title}: id {panel.get('id')} used twice")
    ids.add(panel.get("id"))
    if panel.get("type") == "row":
        continue
    if panel.get("datasource", {}).get("uid") != "${datasource}":
        problems.append(f"panel {title}: data source is not ${{datasource}}")
    if not panel.get("targets"):
        problems.append(f"panel {title}: no query")
    for target in panel.get("targets", []):
        queries.append((title, target.get("expr", "")))
for v in variables.values():
    if v.get("type") == "query":
        q = v.get("query")
        expr = q.get("query", "") if isinstance(q, dict) else q
        # label_values(selector, label) reads the selector's series.
        queries.append((f"variable {v['name']}", expr[len("label_values("):].rsplit(",", 1)[0]))

grafana = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h"}
rules = []
for i, (title, expr) in enumerate(queries):
    if not expr.strip():
        problems.append(f"{title}: empty query")
        continue
    for var, value in grafana.items():
        expr = expr.replace(var, value)
    rules.append({"record": f"dashboard_query_{i}", "expr": expr})
with open(rules_out, "w") as f:
    json.dump({"groups": [{"name": "dashboard", "rules": rules}]}, f)

for p in problems:
    print(p)
print(f"{len(ids)} panels, {len(queries)} queries, {len(problems)} problems")
sys.exit(1 if problems else 0)
EOF
if [[ -s "$scratch/dashboard-queries.yaml" ]]; then
    check "dashboard queries parse" promtool check rules "$scratch/dashboard-queries.yaml"
fi

if ((${#failed[@]})); then
    printf 'monitoring checks failed: %s\n' "${failed[*]}"
    exit 1
fi
echo "monitoring checks passed"
