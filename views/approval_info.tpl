<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>{{Title}}</title>
<style>body{font-family:sans-serif;max-width:720px;margin:2em auto;padding:0 1em;color:#222}table{border-collapse:collapse;width:100%}td,th{border:1px solid #ccc;padding:.4em;text-align:left}.result{font-weight:bold}</style></head>
<body>
<h1>{{Title}}</h1>
<div class="content">{{Content}}</div>
<p>Mode: {{Type}}</p>
<p>Approvers: {{#Members}}<span class="member">{{.}}</span> {{/Members}}</p>
<p>Followers: {{#Followers}}<span class="follower">{{.}}</span> {{/Followers}}</p>
<p>Started: {{StartAt}} &middot; Ended: {{EndAt}}</p>
<p class="result">Result: {{Result}}</p>
<table><tr><th>Approver</th><th>Time</th><th>Comment</th><th>Decision</th></tr>
{{#Details}}<tr><td>{{User}}</td><td>{{Time}}</td><td>{{Comment}}</td><td>{{Result}}</td></tr>
{{/Details}}</table>
</body>
</html>
