SELECT id, slug, nombre, version, descripcion, requiere_node, comando_instalacion,
       actualizado AS actualizado_ms
FROM artefactos
WHERE :buscar IS NULL
   OR nombre LIKE '%' || :buscar || '%'
   OR slug LIKE '%' || :buscar || '%'
   OR descripcion LIKE '%' || :buscar || '%'
ORDER BY nombre, id;
