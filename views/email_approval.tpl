<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>{{Title}}</title></head>
<body style="font-family:sans-serif;color:#222">
<h2>{{Title}}</h2>
<div class="content" style="white-space:pre-wrap">{{Content}}</div>
<table style="margin:1em 0;border-collapse:collapse">
<tr><td>Rule</td><td>{{Type}}</td></tr>
<tr><td>Approvers</td><td>{{#Members}}<span class="member">{{.}}</span> {{/Members}}</td></tr>
<tr><td>Followers</td><td>{{#Followers}}<span class="follower">{{.}}</span> {{/Followers}}</td></tr>
<tr><td>Started</td><td>{{StartAt}}</td></tr>
<tr><td>Ends</td><td>{{EndAt}}</td></tr>
</table>
{{#TrueLink}}<p><a class="approve" href="{{TrueLink}}">{{TrueText}}</a> &nbsp; <a class="reject" href="{{FalseLink}}">{{FalseText}}</a></p>{{/TrueLink}}
<p><a class="info" href="{{InfoLink}}">State of the approval</a></p>
</body>
</html>
