<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>{{Title}}</title>
<style>body{font-family:sans-serif;max-width:720px;margin:2em auto;padding:0 1em;color:#222}.select{font-weight:bold}</style></head>
<body>
<h1>{{Title}}</h1>
<div class="content">{{Content}}</div>
<p>Mode: {{Type}}</p>
<p>Approvers: {{#Members}}<span class="member">{{.}}</span> {{/Members}}</p>
<p>Followers: {{#Followers}}<span class="follower">{{.}}</span> {{/Followers}}</p>
<p class="select">Your decision: {{Select}}</p>
<p>Recorded at {{Time}}</p>
</body>
</html>
