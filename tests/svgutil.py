"""Reading back what the builders stored, through the SVG export."""
import base64
import io
import re
import xml.etree.ElementTree as ET

NS = {"svg": "http://www.w3.org/2000/svg", "xlink": "http://www.w3.org/1999/xlink"}
_TOKEN = re.compile(r"([MLQCZ])([^MLQCZ]*)")


def parse(scene, **kw):
    return ET.fromstring(scene.to_svg(**kw))


def path_ops(d):
    """Path data as a list of (op, (numbers...)) tuples."""
    ops = []
    for op, nums in _TOKEN.findall(d):
        ops.append((op, tuple(float(v) for v in nums.split())))
    return ops


def body(root):
    """Top-level drawing elements (everything but <defs>)."""
    return [el for el in root if not el.tag.endswith("defs")]


def paths(root):
    return [el for el in root.iter("{%s}path" % NS["svg"]) if "id" not in el.attrib]


def defs(root):
    d = root.find("svg:defs", NS)
    return [] if d is None else list(d)


def image_pixels(el):
    """Decodes an embedded <image> as (width, height, RGBA bytes)."""
    from PIL import Image

    href = el.attrib["{%s}href" % NS["xlink"]]
    data = base64.b64decode(href.split(",", 1)[1])
    im = Image.open(io.BytesIO(data))
    im = im.convert("RGBA")
    return im.width, im.height, im.tobytes()
