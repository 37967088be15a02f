<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><meta name="robots" content="noindex"><title>{{Title}}</title>
<style>body{font-family:sans-serif;max-width:720px;margin:2em auto;padding:0 1em;color:#222}button{font-size:1.1em;padding:.5em 1.5em}</style></head>
<body>
<h1>{{Title}}</h1>
<div class="content">{{Content}}</div>
<p>Confirm your decision: <strong class="decision">{{Decision}}</strong></p>
<form method="post"><button type="submit">{{Decision}}</button></form>
</body>
</html>
