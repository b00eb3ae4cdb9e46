"""End-to-end: the built program copied into a scratch tree and driven through its console."""

import io
import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from PIL import Image

EXE = Path(os.environ["BATCH_RESIZE_EXE"])
# The Windows build runs under an emulator (Wine), named here with its arguments.
RUNNER = os.environ.get("BATCH_RESIZE_RUNNER", "").split()
WINDOWS = EXE.suffix.lower() == ".exe"
# For the Windows build: the Linux build to compare bytes with, a helper that holds a
# file open, and a folder with a compiled zh_CN.UTF-8 locale (Wine then runs with the
# Chinese ANSI code page, 936).
LINUX_EXE = os.environ.get("BATCH_RESIZE_LINUX_EXE")
HOLD_FILE = os.environ.get("BATCH_RESIZE_HOLD_FILE")
CHINESE_LOCPATH = os.environ.get("BATCH_RESIZE_CHINESE_LOCPATH")
# STATUS_CONTROL_C_EXIT on Windows (Wine passes on only its low 8 bits); 128 + SIGINT.
INTERRUPTED = {0xC000013A, 0x3A} if WINDOWS else {128 + signal.SIGINT}
OUT = "修改完成"
WIDTH_PROMPT = "输入需要修改的宽度:".encode()
CLOSING_PROMPT = "回车结束".encode()


def save(path, image, **options):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path, **options)
    return path


def photo(width, height, colour=None, mode="RGB"):
    """A busy picture (or a flat one in `colour`)."""
    if colour is not None:
        return Image.new(mode, (width, height), colour)
    image = Image.linear_gradient("L").resize((width, height))
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}[mode]
    bands = [image, image.rotate(90), image.transpose(Image.FLIP_LEFT_RIGHT), image][:channels]
    return Image.merge(mode, bands)


def interrupt_during_slow_file(test, process, timeout):
    """Answers 12000 and interrupts once the enlargement of the tree's slow file is under
    way, then ends the run at the closing prompt. The enlargement's result alone takes
    432 MB, filled row by row: once the process holds more than half of that, it is in the
    middle of the slow file, whatever the machine's speed. Other files in flight beside it
    hold tens of MB together, even with many workers."""
    test.assertEqual(process.stdout.read(len(WIDTH_PROMPT)), WIDTH_PROMPT)
    idle = resident_bytes(process.pid)
    process.stdin.write(b"12000\n")
    process.stdin.flush()
    deadline = time.monotonic() + 300
    while resident_bytes(process.pid) < idle + (250 << 20):
        test.assertIsNone(process.poll(), "ended before converting the slow file")
        test.assertLess(time.monotonic(), deadline, "the slow file's conversion never began")
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    test.assertEqual(process.stdout.read(len(CLOSING_PROMPT)), CLOSING_PROMPT)
    process.communicate(b"\n", timeout=timeout)


def resident_bytes(pid):
    """The memory a running process holds (under Wine too: the program runs in this pid)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


class Tree:
    """A scratch folder holding a copy of the program, as a user would set it up."""

    def __init__(self, test):
        self.root = Path(tempfile.mkdtemp(prefix="batch-resize-e2e-"))
        test.addCleanup(shutil.rmtree, self.root, True)
        self.exe = self.root / EXE.name
        shutil.copy2(EXE, self.exe)

    @property
    def out(self):
        return self.root / OUT

    @property
    def command(self):
        return [*RUNNER, str(self.exe)]

    def run(self, reply: bytes, cwd=None, timeout=120, env=None):
        result = subprocess.run(self.command, input=reply, cwd=cwd or self.root,
                                capture_output=True, timeout=timeout,
                                env=None if env is None else {**os.environ, **env})
        return result.returncode, result.stdout, result.stderr

    def outputs(self, folder=None):
        folder = Path(folder) if folder else self.out
        return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


class DialogueTest(unittest.TestCase):
    def test_replies(self):
        # (reply bytes, exit ok, folder created, output width or None)
        cases = [
            (b"40\n\n", True, True, 40),
            ("４０\n\n".encode(), True, True, 40),
            ("\u3000 4_0\t\r\n\n".encode(), True, True, 40),
            (b"+040\n\n", True, True, 40),
            (b"0\n\n", True, True, None),
            (b"-40\n\n", True, True, None),
            (b"1000000000000\n\n", True, True, None),  # refused at once, not allocated
            (b"99999999999999999999999999999\n\n", True, True, None),
            (b"4__0\n\n", False, False, None),
            (b"40.0\n\n", False, False, None),
            (b"abc\n\n", False, False, None),
            (b"\n\n", False, False, None),
            (b"", False, False, None),
        ]
        for reply, ok, created, width in cases:
            with self.subTest(reply=reply):
                tree = Tree(self)
                save(tree.root / "a.png", photo(80, 60))
                code, out, err = tree.run(reply)
                self.assertEqual(code == 0, ok)
                self.assertEqual(tree.out.is_dir(), created)
                if ok:
                    self.assertEqual(out, WIDTH_PROMPT + CLOSING_PROMPT)
                    self.assertEqual(err, b"")
                else:
                    self.assertEqual(out, WIDTH_PROMPT)  # no closing prompt
                    self.assertNotEqual(err, b"")
                if width is None:
                    self.assertEqual(tree.outputs(), [])
                else:
                    with Image.open(tree.out / "a.png") as result:
                        self.assertEqual(result.size, (width, 30))

    def test_end_of_input_at_closing_prompt_fails_but_keeps_outputs(self):
        tree = Tree(self)
        save(tree.root / "a.png", photo(80, 60))
        code, out, _ = tree.run(b"40\n")
        self.assertNotEqual(code, 0)
        self.assertEqual(out, WIDTH_PROMPT + CLOSING_PROMPT)
        self.assertEqual(tree.outputs(), ["a.png"])

    def test_plain_file_named_like_output_folder_fails_before_any_image(self):
        tree = Tree(self)
        save(tree.root / "a.png", photo(80, 60))
        tree.out.write_bytes(b"not a folder")
        code, out, err = tree.run(b"40\n\n")
        self.assertNotEqual(code, 0)
        self.assertEqual(out, WIDTH_PROMPT)
        self.assertNotEqual(err, b"")
        self.assertEqual(tree.out.read_bytes(), b"not a folder")

    def test_interrupt_at_prompt_ends_with_failure(self):
        tree = Tree(self)
        process = subprocess.Popen(tree.command, cwd=tree.root, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(process.stdout.read(len(WIDTH_PROMPT)), WIDTH_PROMPT)
        process.send_signal(signal.SIGINT)
        # Windows runs the handler on a thread of its own: end of input must not win.
        process.wait(timeout=30)
        _, err = process.communicate(timeout=30)
        self.assertIn(process.returncode, INTERRUPTED)
        self.assertFalse(tree.out.exists())

    def test_interrupt_during_a_conversion_abandons_only_that_file(self):
        tree = Tree(self)
        # Root files come before subfolders, so the slow enlargement runs first.
        save(tree.root / "slow.jpg", photo(2000, 2000), quality=90)
        save(tree.root / "sub" / "quick.png", photo(40, 40))
        process = subprocess.Popen(tree.command, cwd=tree.root, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        interrupt_during_slow_file(self, process, timeout=60)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(tree.outputs(), ["quick.png"])


class WalkTest(unittest.TestCase):
    def test_deeper_file_of_the_same_name_wins(self):
        # A folder's own files come before its subfolders, whatever the sibling order.
        tree = Tree(self)
        save(tree.root / "x.png", photo(20, 20, (255, 0, 0)))
        save(tree.root / "一" / "x.png", photo(20, 20, (0, 255, 0)))
        save(tree.root / "一" / "二" / "x.png", photo(20, 20, (0, 0, 255)))
        self.assertEqual(tree.run(b"10\n\n")[0], 0)
        with Image.open(tree.out / "x.png") as result:
            self.assertEqual(result.convert("RGB").getpixel((5, 5)), (0, 0, 255))

    @unittest.skipIf(WINDOWS, "the emulator does not list in the host's order")
    def test_later_file_of_the_same_name_wins_in_walk_order(self):
        tree = Tree(self)
        save(tree.root / "x.png", photo(20, 20, (255, 0, 0)))
        colours = {"one": (0, 255, 0), "two": (0, 0, 255), "three": (255, 255, 0)}
        for name, colour in colours.items():
            save(tree.root / name / "x.png", photo(20, 20, colour))
        # Subfolders are visited in the order the file system lists them.
        last = [e.name for e in os.scandir(tree.root) if e.name in colours][-1]
        code, _, _ = tree.run(b"10\n\n")
        self.assertEqual(code, 0)
        with Image.open(tree.out / "x.png") as result:
            self.assertEqual(result.convert("RGB").getpixel((5, 5)), colours[last])

    def test_output_folder_in_the_tree_is_converted_again_in_place(self):
        tree = Tree(self)
        save(tree.root / "new.png", photo(60, 40))
        save(tree.out / "old.png", photo(90, 30))  # left by an earlier run at another width
        code, _, _ = tree.run(b"30\n\n")
        self.assertEqual(code, 0)
        self.assertEqual(tree.outputs(), ["new.png", "old.png"])
        with Image.open(tree.out / "old.png") as old, Image.open(tree.out / "new.png") as new:
            self.assertEqual(old.size, (30, 10))
            self.assertEqual(new.size, (30, 20))

    def test_started_elsewhere_walks_the_executables_folder(self):
        tree = Tree(self)
        save(tree.root / "deep" / "er" / "a.gif", photo(40, 20, 3, mode="P"))
        elsewhere = Path(tempfile.mkdtemp(prefix="batch-resize-cwd-"))
        self.addCleanup(shutil.rmtree, elsewhere, True)
        save(elsewhere / "not-mine.png", photo(40, 40))
        code, _, _ = tree.run(b"20\n\n", cwd=elsewhere)
        self.assertEqual(code, 0)
        self.assertFalse(tree.out.exists())
        self.assertEqual(tree.outputs(elsewhere / OUT), ["a.gif"])

    def test_names_in_any_script_and_paths_past_260_characters(self):
        tree = Tree(self)
        names = ["图片 1.PNG", "😀 smile.jpg", "  spaced  .gif", "Ünïcödé.bmp"]
        for name in names:
            save(tree.root / "相册 📷" / name, photo(40, 40))
        deep = tree.root
        while len(str(deep)) < 300:
            deep = deep / "很长的文件夹名字 long folder name"
        save(deep / "深处.png", photo(40, 40))
        self.assertGreater(len(str(deep / "深处.png")), 300)
        code, _, err = tree.run(b"20\n\n")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(tree.outputs(), sorted(names + ["深处.png"]))
        for name in names + ["深处.png"]:
            with self.subTest(name=name), Image.open(tree.out / name) as result:
                self.assertEqual(result.size, (20, 20))

    @unittest.skipIf(WINDOWS, "Windows has neither byte names nor named pipes in folders")
    def test_links_pipes_and_odd_names(self):
        tree = Tree(self)
        outside = Path(tempfile.mkdtemp(prefix="batch-resize-outside-"))
        self.addCleanup(shutil.rmtree, outside, True)
        save(outside / "behind-link.png", photo(40, 40))
        os.symlink(outside, tree.root / "link-to-folder")
        os.symlink(tree.root / "missing.png", tree.root / "broken-link.png")
        os.mkfifo(tree.root / "pipe.png")  # must not block the run
        odd = os.fsencode(tree.root) + b"/caf\xe9 \xff.png"  # not UTF-8
        save(os.fsdecode(odd), photo(40, 40))
        save(tree.root / "图片 1.PNG", photo(40, 40))
        code, _, err = tree.run(b"20\n\n", timeout=60)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(sorted(os.listdir(os.fsencode(tree.out))),
                         sorted([b"caf\xe9 \xff.png", "图片 1.PNG".encode()]))


class ConversionTest(unittest.TestCase):
    def test_layouts_formats_and_sizes(self):
        # (source name, image, save options, output name, expected size, expected format, mode)
        cases = [
            ("photo.jpg", photo(640, 480), {"quality": 90}, "photo.jpg", (320, 240), "JPEG", "RGB"),
            ("grey.jpeg", photo(64, 48, mode="L"), {}, "grey.jpeg", (320, 240), "JPEG", "L"),
            ("alpha.png", photo(100, 50, mode="RGBA"), {}, "alpha.png", (320, 160), "PNG", "RGBA"),
            ("ga.png", photo(90, 30, mode="LA"), {}, "ga.png", (320, 107), "PNG", "LA"),
            ("pal.gif", photo(640, 10, 7, mode="P"), {}, "pal.gif", (320, 5), "GIF", "P"),
            ("bi.png", photo(64, 64).convert("1"), {}, "bi.png", (320, 320), "PNG", "1"),
            ("x.bmp", photo(640, 400), {}, "x.bmp", (320, 200), "BMP", "RGB"),
            ("cmyk.tif", photo(64, 32).convert("CMYK"), {}, "cmyk.tif", (320, 160), "TIFF", "CMYK"),
            ("w.webp", photo(640, 320), {"quality": 90}, "w.webp", (320, 160), "WEBP", "RGB"),
            ("same.png", photo(320, 99), {}, "same.png", (320, 99), "PNG", "RGB"),
            # The content decides how a file is read, the name how it is written.
            ("png-named.JPG", photo(64, 64), {"format": "PNG"}, "png-named.JPG", (320, 320), "JPEG", "RGB"),
        ]
        tree = Tree(self)
        for name, image, options, *_ in cases:
            save(tree.root / name, image, **options)
        code, _, err = tree.run(b"320\n\n")
        self.assertEqual((code, err), (0, b""))
        for name, _, _, out_name, size, fmt, mode in cases:
            with self.subTest(name=name), Image.open(tree.out / out_name) as result:
                self.assertEqual((result.size, result.format, result.mode), (size, fmt, mode))

    def test_more_formats_and_16_bit_depth(self):
        # (source name, image, save options, output name, expected format, mode)
        grey16 = Image.linear_gradient("L").resize((64, 64)).convert("I").point(lambda v: v * 257)
        cases = [
            ("icon.ico", photo(48, 48, mode="RGBA"), {}, "icon.ico", "ICO", "RGBA"),
            ("paint.pcx", photo(64, 64), {}, "paint.pcx", "PCX", "RGB"),
            ("targa.tga", photo(64, 64, mode="RGBA"), {}, "targa.tga", "TGA", "RGBA"),
            ("pixmap.ppm", photo(64, 64), {}, "pixmap.ppm", "PPM", "RGB"),
            ("iris.sgi", photo(64, 64), {}, "iris.sgi", "SGI", "RGB"),
            ("tga-named.bmp", photo(64, 64), {"format": "TGA"}, "tga-named.bmp", "BMP", "RGB"),
            ("family.icns", photo(64, 64, mode="RGBA"), {}, "family.icns", "ICNS", "RGBA"),
            ("bits.xbm", photo(64, 64).convert("1"), {}, "bits.xbm", "XBM", "1"),
        ]
        tree = Tree(self)
        for name, image, options, *_ in cases:
            save(tree.root / name, image, **options)
        save(tree.root / "deep.png", grey16.convert("I;16"))
        save(tree.root / "deep.jpg", grey16.convert("I;16"), format="PNG")  # JPEG holds 8 bits
        save(tree.root / "bilevel.pgm", photo(64, 64).convert("1"), format="PPM")  # a PBM
        save(tree.root / "pixmap.xpm", photo(64, 64), format="PNG")
        # Cut short: nothing comes out, and nothing is left behind.
        for name in ("cut.ico", "cut.pcx", "cut.tga", "cut.ppm", "cut.sgi", "cut.psd"):
            whole = io.BytesIO()
            fmt = {"ppm": "PPM", "psd": "TIFF"}.get(name[-3:], name[-3:].upper())
            photo(64, 64).save(whole, format=fmt)
            (tree.root / name).write_bytes(whole.getvalue()[: len(whole.getvalue()) * 2 // 3])
        code, _, err = tree.run(b"32\n\n")
        self.assertEqual((code, err), (0, b""))
        for name, _, _, out_name, fmt, mode in cases:
            with self.subTest(name=name), Image.open(tree.out / out_name) as result:
                self.assertEqual((result.size, result.format, result.mode), ((32, 32), fmt, mode))
        with Image.open(tree.out / "deep.png") as result:
            self.assertEqual(result.size, (32, 32))
            self.assertEqual((tree.out / "deep.png").read_bytes()[24], 16)  # IHDR bit depth
            # Resampled at 16 bits: levels between those an 8-bit picture could hold.
            self.assertTrue(any(v % 257 for v in result.getdata()))
        # Pillow reads one character a pixel only: the size from the header.
        pixmap = (tree.out / "pixmap.xpm").read_bytes()
        self.assertTrue(pixmap.startswith(b"/* XPM */") and b'"32 32 ' in pixmap)
        self.assertEqual(tree.outputs(),
                         sorted([case[3] for case in cases] + ["deep.png", "pixmap.xpm"]))

    def test_rescaled_pixels_follow_the_picture(self):
        tree = Tree(self)
        source = photo(400, 300)
        save(tree.root / "p.png", source)
        self.assertEqual(tree.run(b"100\n\n")[0], 0)
        with Image.open(tree.out / "p.png") as result:
            reference = source.resize((100, 75), Image.LANCZOS)
            diffs = [abs(a - b) for a, b in zip(result.tobytes(), reference.tobytes())]
        self.assertLessEqual(max(diffs), 3)

    def test_files_that_fail_leave_nothing_and_destroy_nothing(self):
        tree = Tree(self)
        save(tree.root / "alpha.jpg", photo(40, 40, mode="RGBA"), format="PNG")
        save(tree.root / "palette.jpg", photo(40, 40, 5, mode="P"), format="GIF")
        save(tree.root / "noext", photo(40, 40), format="JPEG")
        save(tree.root / "odd.xyz", photo(40, 40), format="JPEG")
        save(tree.root / "flat.png", photo(600, 3))  # height rounds to 0
        (tree.root / "notes.txt").write_text("hello")
        full = io.BytesIO()
        photo(400, 300).save(full, format="JPEG", quality=95)
        (tree.root / "cut.jpg").write_bytes(full.getvalue()[: len(full.getvalue()) // 2])
        save(tree.root / "blocked.png", photo(40, 40))
        tree.out.mkdir()
        (tree.out / "cut.jpg").write_bytes(b"an earlier output")
        (tree.out / "blocked.png").mkdir()  # the final rename cannot replace a folder
        code, _, err = tree.run(b"1\n\n")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(tree.outputs(), ["blocked.png", "cut.jpg"])  # no temporary files
        self.assertEqual((tree.out / "cut.jpg").read_bytes(), b"an earlier output")

    def test_animated_gif_gives_its_first_frame(self):
        tree = Tree(self)
        frames = [photo(40, 40, c, mode="RGB").convert("P") for c in ((255, 0, 0), (0, 0, 255))]
        save(tree.root / "anim.gif", frames[0], save_all=True, append_images=frames[1:])
        self.assertEqual(tree.run(b"20\n\n")[0], 0)
        with Image.open(tree.out / "anim.gif") as result:
            self.assertEqual(getattr(result, "n_frames", 1), 1)
            self.assertEqual(result.convert("RGB").getpixel((3, 3)), (255, 0, 0))

    def test_files_other_readers_open_beyond_the_standards(self):
        # A GIF whose LZW code size is 11 and a TIFF whose directory holds two all-zero
        # entries: converted at their own size to PNG, they show what Pillow shows; cut
        # short, they give nothing.
        fixtures = Path(__file__).resolve().parent.parent / "fixtures"
        tree = Tree(self)
        for name in ("gif_lzw_code_size_11.gif", "tiff_zero_entries.tif"):
            whole = (fixtures / name).read_bytes()
            (tree.root / (name + ".png")).write_bytes(whole)
            (tree.root / ("cut_" + name + ".png")).write_bytes(whole[:len(whole) - 5])
        code, _, err = tree.run(b"100\n\n")  # the GIF's width; the TIFF is enlarged
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(tree.outputs(),
                         ["gif_lzw_code_size_11.gif.png", "tiff_zero_entries.tif.png"])
        with Image.open(fixtures / "gif_lzw_code_size_11.gif") as source, \
                Image.open(tree.out / "gif_lzw_code_size_11.gif.png") as result:
            self.assertEqual(result.convert("RGB").tobytes(), source.convert("RGB").tobytes())
        with Image.open(tree.out / "tiff_zero_entries.tif.png") as result:
            self.assertEqual(result.size, (100, 65))

    def test_jpeg_keeps_orientation_and_profile_but_no_other_metadata(self):
        tree = Tree(self)
        exif = Image.Exif()
        exif[0x0112] = 6  # stored sideways
        exif[0x010F] = "Camera maker"
        exif[0x8825] = {2: (1.0, 2.0, 3.0)}  # GPS
        icc = b"\0\0\0\x80fake-profile" + bytes(116)
        save(tree.root / "phone.jpg", photo(80, 60), exif=exif.tobytes(), icc_profile=icc)
        self.assertEqual(tree.run(b"40\n\n")[0], 0)
        with Image.open(tree.out / "phone.jpg") as result:
            self.assertEqual(result.size, (40, 30))  # measured as stored, not rotated
            out_exif = result.getexif()
            self.assertEqual(dict(out_exif), {0x0112: 6})
            self.assertEqual(result.info.get("icc_profile"), icc)
            self.assertEqual(set(result.quantization[0]), {1})  # quality 100


def under_shell_limit(tree, limit, reply):
    """Starts the tool from a shell that first sets `limit`, as a user would."""
    result = subprocess.run(["/bin/sh", "-c", f"{limit} && exec ./batch-resize"], input=reply,
                            cwd=tree.root, capture_output=True, timeout=300)
    return result.returncode, result.stdout, result.stderr


def noise(width, height):
    return Image.frombytes("RGB", (width, height), os.urandom(width * height * 3))


@unittest.skipIf(WINDOWS, "limits set by a POSIX shell")
class LimitTest(unittest.TestCase):
    # Each tree holds a small picture, then (in a subfolder, so visited later) the large
    # ones, then (one level deeper) another small one.

    def test_a_file_size_limit_fails_only_the_files_past_it(self):
        tree = Tree(self)
        save(tree.root / "first.png", photo(50, 50))
        save(tree.root / "sub" / "large.png", noise(100, 2000))  # about 600 KB, rewritten
        save(tree.root / "sub" / "large.bmp", photo(100, 2000))
        save(tree.root / "sub" / "deeper" / "last.png", photo(60, 60))
        code, out, err = under_shell_limit(tree, "ulimit -f 200", b"100\n\n")
        self.assertEqual((code, out, err), (0, WIDTH_PROMPT + CLOSING_PROMPT, b""))
        self.assertEqual(tree.outputs(), ["first.png", "last.png"])  # no temporary files

    @unittest.skipIf(b"__asan_init" in EXE.read_bytes(),
                     "AddressSanitizer reserves terabytes of address space up front")
    def test_under_a_memory_limit_a_picture_too_large_fails_alone(self):
        tree = Tree(self)
        save(tree.root / "first.png", photo(50, 50))
        # libjpeg's own coefficient buffer for a progressive file (about 490 MB) must be
        # held; a baseline one of 320 MB decoded streams through in a few rows.
        save(tree.root / "sub" / "progressive.jpg", photo(9000, 9000, (200, 30, 30)),
             quality=80, progressive=True)
        save(tree.root / "sub" / "baseline.jpg", photo(12000, 9000, (20, 30, 200)), quality=80)
        save(tree.root / "sub" / "deeper" / "last.png", photo(60, 60))
        code, out, err = under_shell_limit(tree, "ulimit -v 300000", b"100\n\n")
        self.assertEqual((code, out, err), (0, WIDTH_PROMPT + CLOSING_PROMPT, b""))
        self.assertEqual(tree.outputs(), ["baseline.jpg", "first.png", "last.png"])


class PhoneAndWebFormatsTest(unittest.TestCase):
    """HEIC, AVIF, JPEG XL and JPEG 2000, made and checked with Debian's own codec tools,
    each where the build has its library."""

    def make(self, tree, name, image, command):
        """Saves `image` as PNG and runs `command` (with {src} and {dst}) to make `name`."""
        source = save(tree.root / "tools" / (name + ".png"), image)
        target = tree.root / name
        subprocess.run(command.format(src=source, dst=target), shell=True, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        source.unlink()
        return target

    def shown(self, path, command):
        """The output decoded back to PNG by the format's own tool, as Pillow sees it."""
        back = path.with_name(path.name + ".back.png")
        subprocess.run(command.format(src=path, dst=back), shell=True, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with Image.open(back) as image:
            image.load()
        back.unlink()
        return image

    def test_each_format_in_and_out_and_named_as_another(self):
        tree = Tree(self)
        heic = "heif-enc -q 90 -o {dst} {src}"
        avif = "avifenc -s 10 {src} {dst}"
        jxl = "cjxl {src} {dst} -d 0"
        jp2 = "opj_compress -n 3 -i {src} -o {dst}"
        inputs = [
            ("a.heic", photo(64, 48), heic),
            ("b.avif", photo(64, 48, mode="RGBA"), avif),
            ("c.jxl", photo(64, 48, mode="LA"), jxl),
            ("d.jp2", photo(64, 48), jp2),
            ("e.j2k", photo(64, 48, mode="L"), jp2),
        ]
        for name, image, command in inputs:
            self.make(tree, name, image, command)
        # The content decides how a file is read, the name how it is written.
        tree.root.joinpath("phone.jpg").write_bytes(
            self.make(tree, "phone.heic", photo(64, 48), heic).read_bytes())
        tree.root.joinpath("web.png").write_bytes(
            self.make(tree, "web.avif", photo(64, 48, mode="RGBA"), avif).read_bytes())
        tree.root.joinpath("alpha.jpg").write_bytes((tree.root / "web.avif").read_bytes())
        whole = self.make(tree, "whole.heic", photo(64, 48), heic).read_bytes()
        (tree.root / "cut.heic").write_bytes(whole[: len(whole) // 2])
        for made in ("phone.heic", "web.avif", "whole.heic"):
            (tree.root / made).unlink()
        whole = self.make(tree, "whole.jxl", photo(64, 48), jxl).read_bytes()
        (tree.root / "cut.jxl").write_bytes(whole[: len(whole) // 2])
        (tree.root / "whole.jxl").rename(tree.root / "jxl.png")
        renamed = ["phone.jpg", "web.png", "jxl.png"]
        shutil.rmtree(tree.root / "tools")

        code, _, err = tree.run(b"40\n\n")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(tree.outputs(),
                         sorted([name for name, *_ in inputs] + renamed))
        heif_back = "heif-convert {src} {dst}"
        cases = [
            ("a.heic", b"ftypheic", heif_back, "RGB"),
            ("b.avif", b"ftypavif", "avifdec {src} {dst}", "RGBA"),
            ("c.jxl", b"\xff\x0a", "djxl {src} {dst}", "LA"),
            ("d.jp2", b"\x00\x00\x00\x0cjP  ", "opj_decompress -i {src} -o {dst}", "RGB"),
            ("e.j2k", b"\xff\x4f\xff\x51", "opj_decompress -i {src} -o {dst}", "L"),
        ]
        for name, magic, back, mode in cases:
            with self.subTest(name=name):
                out = tree.out / name
                head = out.read_bytes()[:16]
                self.assertIn(magic, head)
                image = self.shown(out, back)
                self.assertEqual(image.size, (40, 30))
                if mode in ("L", "LA"):  # the tools may widen grey, but it stays grey
                    image = image.convert("RGBA")
                    self.assertTrue(all(p[0] == p[1] == p[2] for p in image.getdata()))
                else:
                    self.assertEqual(image.mode, mode)
        expected = {"phone.jpg": ("JPEG", "RGB"), "web.png": ("PNG", "RGBA"),
                    "jxl.png": ("PNG", "RGB")}
        for name in renamed:
            with Image.open(tree.out / name) as result:
                self.assertEqual((result.format, result.size, result.mode),
                                 (expected[name][0], (40, 30), expected[name][1]))


class HeldFile:
    """Another program holding a file open without sharing it (a viewer, a sync client)."""

    def __init__(self, test, path):
        self.process = subprocess.Popen([*RUNNER, HOLD_FILE, str(path)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        test.addCleanup(self.release)
        test.assertEqual(self.process.stdout.readline().strip(), b"held")

    def release(self):
        if self.process.poll() is None:
            self.process.communicate(timeout=60)


@unittest.skipUnless(WINDOWS, "what only Windows does")
class WindowsTest(unittest.TestCase):
    def test_replies_as_windows_programs_send_them(self):
        chinese = {"LOCPATH": CHINESE_LOCPATH, "LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
        # (case, reply bytes, environment)
        cases = [
            ("CRLF", b"40\r\n\r\n", None),
            ("byte order mark from PowerShell", b"\xef\xbb\xbf40\r\n\r\n", None),
            ("full-width digits in code page 936", "４０\r\n\r\n".encode("gbk"), chinese),
        ]
        for case, reply, env in cases:
            with self.subTest(case):
                if env is chinese and not CHINESE_LOCPATH:
                    self.skipTest("no zh_CN.UTF-8 locale compiled")
                tree = Tree(self)
                save(tree.root / "a.png", photo(80, 60))
                code, out, err = tree.run(reply, env=env)
                self.assertEqual((code, out, err), (0, WIDTH_PROMPT + CLOSING_PROMPT, b""))
                with Image.open(tree.out / "a.png") as result:
                    self.assertEqual(result.size, (40, 30))

    @unittest.skipUnless(HOLD_FILE, "needs the hold_file helper")
    def test_files_held_open_by_another_program_fail_alone(self):
        tree = Tree(self)
        save(tree.root / "free.png", photo(40, 40))
        save(tree.root / "held.png", photo(40, 40))  # cannot be read
        save(tree.root / "busy.png", photo(40, 40))  # its output cannot be replaced
        tree.out.mkdir()
        (tree.out / "busy.png").write_bytes(b"an earlier output")
        HeldFile(self, tree.root / "held.png")
        HeldFile(self, tree.out / "busy.png")
        code, _, err = tree.run(b"20\n\n")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(tree.outputs(), ["busy.png", "free.png"])  # no temporary file left
        self.assertEqual((tree.out / "busy.png").read_bytes(), b"an earlier output")

    def test_links_to_folders_are_not_entered(self):
        tree = Tree(self)
        outside = Path(tempfile.mkdtemp(prefix="batch-resize-outside-"))
        self.addCleanup(shutil.rmtree, outside, True)
        save(outside / "behind-link.png", photo(40, 40))
        save(tree.root / "inside.png", photo(40, 40))
        os.symlink(outside, tree.root / "link-to-folder")
        self.assertEqual(tree.run(b"20\n\n")[:2], (0, WIDTH_PROMPT + CLOSING_PROMPT))
        self.assertEqual(tree.outputs(), ["inside.png"])


# Several files are converted at once, one worker per CPU the process may use: run with
# one CPU (taskset), the program converts one file at a time.
ONE_CPU = ["taskset", "-c", "0"]


def build_ordering_tree(root, out=OUT):
    """Many small pictures of several formats in nested folders, most names colliding
    across folders, and an earlier run's outputs in the output folder `out` under some of
    the same names: a commit out of walk order, or an output folder listed before every
    earlier output is in place, changes what the output folder holds."""
    # Mostly lossy: written again in place, a JPEG or WebP output changes its bytes, so
    # an output the output folder's listing missed shows.
    formats = [("jpg", {"quality": 90}), ("png", {}), ("webp", {"quality": 90}),
               ("jpg", {"quality": 80}), ("bmp", {}), ("webp", {"quality": 80}), ("gif", {}),
               ("jpg", {"quality": 70}), ("tif", {})]
    folders = ["", "a", "a/b", "a/b/c", "d", "d/e", "f", "g/h/i", f"{out}/sub"]
    for f, folder in enumerate(folders):
        for n in range(14):
            extension, options = formats[n % len(formats)]  # the same names in every folder
            # Sizes differ from folder to folder, so each collision's winner shows.
            image = photo(30 + 7 * f + n, 20 + 3 * n, mode="RGB" if n % 3 else "L")
            if extension == "gif":
                image = image.convert("P")
            save(root / folder / f"p{n}.{extension}", image, **options)
        # Names of this folder alone: whatever precedes the output folder in the walk is
        # written again in place there, which lossy outputs show.
        for n in range(4):
            save(root / folder / f"only{f}-{n}.{('jpg', 'webp')[n % 2]}", photo(25 + f, 25 + n))
        (root / folder / "notes.txt").write_text("not a picture")
    for n in range(0, 14, 2):  # left by an earlier run at another width
        extension, options = formats[n % len(formats)]
        image = photo(90, 30 + n)
        save(root / out / f"p{n}.{extension}", image.convert("P") if extension == "gif" else image,
             **options)
    save(root / out / "earlier.png", photo(80, 60))


def output_bytes(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


@unittest.skipUnless(len(os.sched_getaffinity(0)) > 1, "needs more than one CPU")
class ParallelTest(unittest.TestCase):
    def run_tree(self, build, reply, one_cpu, working=""):
        """Runs in the tree's folder `working`, which gets the output folder."""
        tree = Tree(self)
        build(tree.root)
        prefix = ONE_CPU if one_cpu else []
        result = subprocess.run([*prefix, *tree.command], input=reply, cwd=tree.root / working,
                                capture_output=True, timeout=300)
        return tree, result

    def test_output_folder_same_bytes_with_one_cpu_as_with_all(self):
        # Started from a folder deep in the tree, the walk reaches the output folder after
        # many others, and by another path than the one it was made with.
        for reply, working in ((b"24\n\n", ""), (b"61\n\n", ""), (b"24\n\n", "d/e")):
            with self.subTest(reply=reply, working=working):
                out = Path(working) / OUT
                runs = []
                for one_cpu in (True, False):
                    tree, result = self.run_tree(lambda root: build_ordering_tree(root, out),
                                                 reply, one_cpu, working)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, WIDTH_PROMPT + CLOSING_PROMPT, b""))
                    runs.append(output_bytes(tree.root / out))
                one, every = runs
                self.assertGreater(len(one), 20)
                self.assertEqual(sorted(every), sorted(one))
                self.assertEqual([n for n in one if every[n] != one[n]], [])
                self.assertEqual([n for n in every if n.endswith(".tmp")], [])

    def test_codecs_on_threads_of_their_own_write_what_one_cpu_writes(self):
        # The last files before the output folder's listing, and of the run, start with
        # workers to spare, and their codecs take them; the output folder, listed among the
        # subfolders, is read again by the same codecs.
        def build(root):
            for f, folder in enumerate(["", "a", "a/b"]):
                for n, extension in enumerate(["heic", "jp2", "j2k", "heic"]):
                    image = photo(300 + 40 * f + 8 * n, 220, mode=("RGB", "L", "RGBA")[n % 3])
                    grain = random.Random(4 * f + n).randbytes(image.width * image.height)
                    noise = Image.frombytes("L", image.size, grain).convert(image.mode)
                    save(root / folder / f"{folder.count('/')}{f}{n}.{extension}",
                         Image.blend(image, noise, 0.3), format="PNG")

        runs = []
        for one_cpu in (True, False):
            tree, result = self.run_tree(build, b"400\n\n", one_cpu)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            runs.append(output_bytes(tree.out))
        one, every = runs
        self.assertEqual(len(one), 12)
        self.assertEqual(sorted(every), sorted(one))
        self.assertEqual([n for n in one if every[n] != one[n]], [])

    def interrupted(self, build, one_cpu):
        """Runs the tree at width 12000 and interrupts once the one large picture, whose
        enlargement holds hundreds of MB, is in memory."""
        tree = Tree(self)
        build(tree.root)
        prefix = ONE_CPU if one_cpu else []
        process = subprocess.Popen([*prefix, *tree.command], cwd=tree.root, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        interrupt_during_slow_file(self, process, timeout=120)
        self.assertEqual(process.returncode, 0)
        return output_bytes(tree.out)

    def test_interrupts_leave_what_one_file_at_a_time_leaves(self):
        def quick(root, folder, count):
            # One row, a little wider than 12000: quick, and small in memory however many
            # convert at once.
            for n in range(count):
                save(root / folder / f"q{n}.png", photo(12001 + n, 1))

        def slow_first(root):
            save(root / "slow.jpg", photo(2000, 2000), quality=90)
            quick(root, "", 6)
            quick(root, "sub", 6)

        def slow_deep_among_collisions(root):
            quick(root, "", 6)
            quick(root, "a/b", 6)
            save(root / "a/b/c/slow.jpg", photo(2000, 2000), quality=90)
            quick(root, "a/b/c", 6)
            quick(root, "d", 6)

        def slow_in_output_folder(root):
            # An earlier run's output, to be rescaled in place: interrupted, it stays.
            quick(root, "", 6)
            save(root / OUT / "slow.jpg", photo(2000, 2000), quality=90)
            quick(root, OUT, 3)
            quick(root, "z", 6)

        for build in (slow_first, slow_deep_among_collisions, slow_in_output_folder):
            with self.subTest(tree=build.__name__):
                one = self.interrupted(build, one_cpu=True)
                every = self.interrupted(build, one_cpu=False)
                self.assertGreater(len(one), 5)
                self.assertEqual(sorted(every), sorted(one))
                self.assertEqual([n for n in one if every[n] != one[n]], [])


@unittest.skipUnless(WINDOWS and LINUX_EXE, "compares the Windows build with the Linux one")
class SameBytesAsLinuxTest(unittest.TestCase):
    def test_same_dialogue_exit_status_and_output_bytes(self):
        sources = {
            "photo.jpg": (photo(640, 480), {"quality": 90}),
            "grey.jpeg": (photo(64, 48, mode="L"), {}),
            "alpha.png": (photo(100, 50, mode="RGBA"), {}),
            "pal.gif": (photo(640, 10, 7, mode="P"), {}),
            "bi.png": (photo(64, 64).convert("1"), {}),
            "x.bmp": (photo(640, 400), {}),
            "cmyk.tif": (photo(64, 32).convert("CMYK"), {}),
            "rgb.tiff": (photo(90, 60), {"compression": "tiff_lzw"}),
            "w.webp": (photo(640, 320), {"quality": 90}),
            "相册/名字 😀.png": (photo(50, 70), {}),
            "相册/深/name.JPG": (photo(33, 99), {"format": "PNG"}),
        }
        # Our own writers of the library formats, by name.
        sources["by-name.jxl"] = (photo(64, 48, mode="RGBA"), {"format": "PNG"})
        sources["by-name.jp2"] = (photo(64, 48), {"format": "PNG"})
        sources["by-name.jxr"] = (photo(64, 48, mode="RGBA"), {"format": "PNG"})
        replies = [b"200\n\n", b"200\r\n", b" \xef\xbc\x91\xef\xbc\x90\n\n", b"0\n\n", b"2x\n",
                   b""]
        # HEIC and AVIF from the committed files, 8-bit and 16-bit (stored at 12 bits).
        fixtures = Path(__file__).resolve().parent.parent / "fixtures"
        copied = {
            "phone.heic": "heif_rgb.heic", "web.avif": "avif_rgb_irot_imir.avif",
            "deep.heic": "png_rgba16_magick.png", "deep.avif": "png_rgba16_magick.png",
            # OpenEXR (half stays half, float stays float) and FITS (16-bit, float RGB).
            "film.exr": "exr_half_piz.exr", "tiled.exr": "exr_float_tiled.exr",
            "sky.fits": "fits_u16.fits", "colour.fits": "fits_f64_rgb.fits",
            # Light under alpha 0, kept premultiplied; and to a writer of straight alpha.
            "glow.exr": "exr_half_rgba_emission.exr", "glow.tif": "exr_half_rgba_emission.exr",
            "wide-codes.gif": "gif_lzw_code_size_11.gif", "zero-entries.tif": "tiff_zero_entries.tif",
            # JPEG XR: an HDR screenshot (half RGBA), 16-bit RGB, lossy, and to float.
            "screenshot.jxr": "jxr_rgbahalf.jxr", "deep.wdp": "jxr_rgb16.jxr",
            "lossy.hdp": "jxr_rgb8_lossy.jxr", "float.jxr": "exr_float_tiled.exr"}
        for reply in replies:
            with self.subTest(reply=reply):
                results = []
                for exe, runner in ((Path(LINUX_EXE), []), (EXE, RUNNER)):
                    root = Path(tempfile.mkdtemp(prefix="batch-resize-same-"))
                    self.addCleanup(shutil.rmtree, root, True)
                    (root / "tree").mkdir()
                    shutil.copy2(exe, root / "tree" / exe.name)
                    for name, (image, options) in sources.items():
                        save(root / "tree" / name, image, **options)
                    for name, fixture in copied.items():
                        shutil.copy(fixtures / fixture, root / "tree" / name)
                    # Started from outside the tree, so the walk order cannot matter.
                    result = subprocess.run([*runner, str(root / "tree" / exe.name)],
                                            input=reply, cwd=root, capture_output=True,
                                            timeout=120)
                    out = root / OUT
                    files = {p.name: p.read_bytes() for p in out.iterdir()} if out.exists() else None
                    results.append((result.returncode, result.stdout, result.stderr, files))
                linux, windows = results
                self.assertEqual(windows[:3], linux[:3])
                self.assertEqual(windows[3] is None, linux[3] is None)
                if linux[3] is not None:
                    self.assertEqual(sorted(windows[3]), sorted(linux[3]))
                    differing = [name for name in linux[3] if windows[3][name] != linux[3][name]]
                    self.assertEqual(differing, [])



FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"
NOT_PICTURES = {".py", ".sh", ".icc"}


def damaged_copies(data, rng, variants):
    """The file cut at 30, 60, 85 and 97 %, then `variants` times three bytes flipped and
    a run of zeros, all past the first bytes (the signature stays, so the reader is the
    same)."""
    start = min(16, len(data) // 4)
    for percent in (30, 60, 85, 97):
        yield f"cut{percent}", data[:len(data) * percent // 100]
    for v in range(variants):
        flipped = bytearray(data)
        for at in rng.sample(range(start, len(data)), 3):
            flipped[at] ^= 1 << rng.randrange(8)
        yield f"flip{v}", bytes(flipped)
        zeroed = bytearray(data)
        length = rng.randint(4, max(4, len(data) // 8))
        at = rng.randrange(start, max(start + 1, len(data) - length))
        zeroed[at:at + length] = bytes(len(zeroed[at:at + length]))
        yield f"zeros{v}", bytes(zeroed)


def build_damaged_tree(root, per_format=60, seeds_per_format=8):
    """At least `per_format` damaged files of each format the fixtures hold, in a folder
    per format, each named .tif: TIFF stores every layout and depth a reader gives, so
    every file that decodes has an output."""
    by_format = {}
    for path in sorted(FIXTURES.iterdir()):
        if path.suffix.lower() not in NOT_PICTURES:
            by_format.setdefault(path.suffix.lower().lstrip("."), []).append(path)
    count = 0
    for extension, paths in by_format.items():
        step = max(1, len(paths) // seeds_per_format)
        seeds = paths[::step][:seeds_per_format]
        variants = max(1, -(-(per_format - 4 * len(seeds)) // (2 * len(seeds))))
        for seed in seeds:
            rng = random.Random(seed.name)
            for kind, data in damaged_copies(seed.read_bytes(), rng, variants):
                target = root / extension / f"{seed.name}-{kind}.tif"
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(data)
                count += 1
    return count


class HeapContentsTest(unittest.TestCase):
    def test_damaged_files_give_the_same_outputs_whatever_the_heap_held(self):
        # A decoder that hands on samples it never wrote shows as outputs that change with
        # what fresh memory held. glibc fills its blocks with MALLOC_PERTURB_; for the
        # Windows build, whose mimalloc fills nothing outside its debug builds, the
        # program's own test fill fills its pixel buffers and, before the first file,
        # leaves the heap's freed blocks filled.
        runs = []
        for fill in (85, 170):
            tree = Tree(self)
            files = build_damaged_tree(tree.root)
            env = {"BATCH_RESIZE_TEST_FILL": str(fill)}
            if not WINDOWS:
                env["MALLOC_PERTURB_"] = str(fill)
            code, stdout, stderr = tree.run(b"64\n\n", timeout=600, env=env)
            self.assertEqual((code, stdout, stderr), (0, WIDTH_PROMPT + CLOSING_PROMPT, b""))
            runs.append(output_bytes(tree.out))
        first, second = runs
        self.assertGreater(len(first), files // 4)
        self.assertEqual(sorted(second), sorted(first))
        self.assertEqual([name for name in first if second[name] != first[name]], [])

if __name__ == "__main__":
    unittest.main()
