# Saves and enables the two published flows of bench/sync_api.sh (fast and standard engine) and
# checks one answer of each. Usage: sync_api_flows.py PORT SESSION BODY
import http.client, json, sys
port, sid, request = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port)
h = {"Cookie": "vireon_uid=" + sid}
def call(method, path, body, headers=h):
    c.request(method, path, body, headers)
    return c.getresponse().read()
# The body's fields one by one (expressions resolve to text), then the added one.
fields = []
for k, v in json.loads(request).items():
    ref = "{{api.output.0.Body.%s}}" % k
    fields.append('"%s":%s' % (k, '"%s"' % ref if isinstance(v, str) else ref))
output = "{" + ",".join(fields) + ',"processed":true}'
expected = request[:-1] + ',"processed":true}'
for engine in ("fast", "standard"):
    params = {"method": "POST", "module": "bench", "function": engine, "login_verification": "None"}
    body = {"name": "sync bench " + engine, "desc": "", "engine": engine, "apps": [
        {"instId": "api", "name": "api", "template": "sync-api", "connections": ["out"],
         "parameters": params, "positions": [0, 0]},
        {"instId": "out", "name": "out", "template": "workflow-output", "connections": [],
         "parameters": {"workflow_output": output}, "positions": [0, 0]}]}
    r = json.loads(call("POST", "/v1/workflow/create", json.dumps(body)))["response"]
    assert "id" in r, r
    r = json.loads(call("POST", "/v1/workflow/enabled", json.dumps({"id": r["id"], "enabled": True})))["response"]
    assert "error" not in r, r
    # Measure answers, not refusals.
    answer = call("POST", "/v1/api/vireon/bench/" + engine, request, {"Content-Type": "application/json"})
    assert answer.decode() == expected, answer
