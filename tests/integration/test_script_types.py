"""Scripts and JSON served on their own ("VelmarkScriptTypes"): the script rules rewrite the
whole body, as they rewrite inline script text, under the back-end's own Content-Type; types
the section does not name pass untouched."""

FRONT_CONFIG = """
<Location "/scripts/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkScriptTypes application/javascript application/json
    VelmarkURLMap "'/api/" "'/scripts/api/" he
    VelmarkURLMap "\\"/api/" "\\"/scripts/api/" he
</Location>
"""

JS = b"const api = '/api/items';\nfetch(api).then(r => r.json());\n" * 200
JSON = b'{"next": "/api/page/2", "items": []}'


def test_a_script_and_a_json_body_are_rewritten(httpd):
    js = httpd.get("/scripts" + httpd.gen_file("scripts/app.js", JS))
    assert js.header("Content-Type") == "application/javascript"
    assert js.body == JS.replace(b"'/api/", b"'/scripts/api/")
    data = httpd.get("/scripts" + httpd.gen_file(
        "scripts/list.asis", b"Status: 200 OK\r\nContent-Type: application/json\r\n\r\n" + JSON))
    assert data.body == JSON.replace(b'"/api/', b'"/scripts/api/')


def test_types_the_section_does_not_name_pass_untouched(httpd):
    css = b"a { background: url('/api/x.png') }"
    r = httpd.get("/scripts" + httpd.gen_file("scripts/s.css", css))
    assert r.body == css
    assert r.header("Content-Length") == str(len(css))
