# The package's version: read by the build for the distribution's metadata, and by planeseg.
__version__ = "0.1.0"
