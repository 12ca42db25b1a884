SELECT h.id, h.nombre, h.columnas,
       (SELECT COUNT(*) FROM minegocio_filas f WHERE f.id_hoja = h.id) AS filas,
       h.creada AS creada_ms
FROM minegocio_hojas h
ORDER BY h.nombre, h.id;
