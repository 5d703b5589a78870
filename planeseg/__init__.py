"""Files in, labelled files and pictures out: readers and writers, progress bars, pictures and
the planeseg command around the extension modules tessel, quarvo, mendolin and features."""

from planeseg._version import __version__
from planeseg.io import read_points, recentre
from planeseg.progress import log_lines

__all__ = ["__version__", "log_lines", "read_points", "recentre"]
